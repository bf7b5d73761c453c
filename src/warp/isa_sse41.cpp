// SSE4.1: each window row pair (16 bytes) is one load; as eight 16-bit lanes,
// masked it is the upper row's pixels and shifted the lower row's, each
// multiplied with its row's coefficients by pmaddwd (exact in 32 bits); the
// partial sums of one channel of four pixels are added up by phaddd into one
// vector.
#include "warp/loop.h"
#include "warp/x86.h"

namespace kw {
namespace {

struct Sse41 : X86Kernel {
  template <int CN>
  static void pixels(const uint8_t *pairs, const int64_t *offset,
                     const int32_t *coef, ptrdiff_t channel_step,
                     ptrdiff_t pair_step, uint8_t *out) {
    // sums[c]: four partial sums of channel c of pixel i.
    auto pixel = [&](int i, __m128i(&sums)[CN]) {
      const __m128i *w =
          reinterpret_cast<const __m128i *>(coefficient_table[coef[i]].w);
      const uint8_t *window = pairs + offset[i];
#pragma GCC unroll 4
      for (int c = 0; c < CN; c++) {
        const uint8_t *p = window + c * channel_step;
        __m128i sum = _mm_setzero_si128();
#pragma GCC unroll 4
        for (int pair = 0; pair < kTaps / 2; pair++) {
          const __m128i bytes = _mm_loadu_si128(
              reinterpret_cast<const __m128i *>(p + pair * pair_step));
          const __m128i upper = _mm_and_si128(bytes, _mm_set1_epi16(0xff));
          const __m128i lower = _mm_srli_epi16(bytes, 8);
          sum = _mm_add_epi32(
              sum, _mm_add_epi32(_mm_madd_epi16(upper, w[pair]),
                                 _mm_madd_epi16(lower, w[kTaps / 2 + pair])));
        }
        sums[c] = sum;
      }
    };
#pragma GCC unroll 2
    for (int quad = 0; quad < kGroup / 4; quad++) {
      __m128i s0[CN], s1[CN], s2[CN], s3[CN], totals[CN];
      pixel(4 * quad, s0);
      pixel(4 * quad + 1, s1);
      pixel(4 * quad + 2, s2);
      pixel(4 * quad + 3, s3);
      for (int c = 0; c < CN; c++)
        totals[c] = reduce4(s0[c], s1[c], s2[c], s3[c]);
      store4<CN>(totals, out + 4 * quad * CN);
    }
  }
};

} // namespace

void run_sse41(const Job &job) {
  run<Sse41>(job);
}

} // namespace kw
