// AVX-512 (F and BW): two window row pairs (32 bytes) are widened to 32
// shorts in one go and multiplied with their 32 coefficients by vpmaddwd;
// the partial sums of one channel of eight pixels are added up into one
// vector (see sum_group).
#include "warp/loop.h"
#include "warp/x86.h"

namespace kw {
namespace {

struct Avx512 : X86Kernel {
  template <int CN>
  static void pixels(const uint8_t *pairs, const int64_t *offset,
                     const int32_t *coef, ptrdiff_t channel_step,
                     ptrdiff_t pair_step, uint8_t *out) {
    auto pixel = [&](int i, __m256i(&sums)[CN]) {
      const __m512i *w =
          reinterpret_cast<const __m512i *>(coefficient_table[coef[i]].w);
      const uint8_t *window = pairs + offset[i];
#pragma GCC unroll 4
      for (int c = 0; c < CN; c++) {
        const uint8_t *p = window + c * channel_step;
        // Row pairs 2k (low half) and 2k + 1 (high half).
        auto product = [&](int k) {
          const uint8_t *q = p + 2 * k * pair_step;
          const __m512i values = _mm512_cvtepu8_epi16(_mm256_inserti128_si256(
              _mm256_castsi128_si256(
                  _mm_loadu_si128(reinterpret_cast<const __m128i *>(q))),
              _mm_loadu_si128(reinterpret_cast<const __m128i *>(q + pair_step)),
              1));
          return _mm512_madd_epi16(values, w[k]);
        };
        const __m512i sum = _mm512_add_epi32(product(0), product(1));
        sums[c] = _mm256_add_epi32(_mm512_castsi512_si256(sum),
                                   _mm512_extracti64x4_epi64(sum, 1));
      }
    };
    __m256i totals[CN];
    sum_group<CN>(pixel, totals);
    store8<CN>(totals, out);
  }
};

} // namespace

void run_avx512(const Job &job) {
  run<Avx512>(job);
}

} // namespace kw
