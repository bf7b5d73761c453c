// AVX2: each window row pair (16 bytes) is widened to 16 shorts by one
// vpmovzxbw from memory and multiplied with its 16 coefficients, kept in the
// pairs' byte order (byte_order_table), by vpmaddwd (exact in 32 bits); the
// partial sums of one channel of eight pixels are added up into one vector
// (see sum_group). With the reduction by blends and shifts this beat two row
// pairs per load split by mask and shift (500x375 0.086 of OpenCV's time
// against 0.095, 2000x1500 0.089-0.094 against 0.102).
#include "warp/loop.h"
#include "warp/x86.h"

namespace kw {
namespace {

struct Avx2 : X86Kernel {
  template <int CN>
  static void pixels(const uint8_t *pairs, const int64_t *offset,
                     const int32_t *coef, ptrdiff_t channel_step,
                     ptrdiff_t pair_step, uint8_t *out) {
    auto pixel = [&](int i, __m256i(&sums)[CN]) {
      const __m256i *w =
          reinterpret_cast<const __m256i *>(byte_order_table[coef[i]].w);
      const uint8_t *window = pairs + offset[i];
#pragma GCC unroll 4
      for (int c = 0; c < CN; c++) {
        const uint8_t *p = window + c * channel_step;
        auto product = [&](int k) {
          return _mm256_madd_epi16(
              _mm256_cvtepu8_epi16(_mm_loadu_si128(
                  reinterpret_cast<const __m128i *>(p + k * pair_step))),
              w[k]);
        };
        sums[c] = _mm256_add_epi32(_mm256_add_epi32(product(0), product(1)),
                                   _mm256_add_epi32(product(2), product(3)));
      }
    };
    __m256i totals[CN];
    sum_group<CN>(pixel, totals);
    store8<CN>(totals, out);
  }
};

} // namespace

void run_avx2(const Job &job) {
  run<Avx2>(job);
}

} // namespace kw
