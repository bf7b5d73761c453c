// AVX2: two window row pairs (16 bytes each) are loaded into one vector; as
// 16-bit lanes, masked they are the upper rows' pixels and shifted the lower
// rows', each multiplied with their rows' coefficients by vpmaddwd (exact in
// 32 bits); the partial sums of one channel of eight pixels are added up into
// one vector (see sum_group).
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
      // Rows 0, 2 | 4, 6 | 1, 3 | 5, 7 (window_index).
      const __m256i *w =
          reinterpret_cast<const __m256i *>(coefficient_table[coef[i]].w);
      const uint8_t *window = pairs + offset[i];
#pragma GCC unroll 4
      for (int c = 0; c < CN; c++) {
        const uint8_t *p = window + c * channel_step;
        // Row pairs 2k (low half) and 2k + 1 (high half).
        auto products = [&](int k) {
          const uint8_t *q = p + 2 * k * pair_step;
          const __m256i bytes = _mm256_inserti128_si256(
              _mm256_castsi128_si256(
                  _mm_loadu_si128(reinterpret_cast<const __m128i *>(q))),
              _mm_loadu_si128(reinterpret_cast<const __m128i *>(q + pair_step)),
              1);
          const __m256i upper =
              _mm256_and_si256(bytes, _mm256_set1_epi16(0xff));
          const __m256i lower = _mm256_srli_epi16(bytes, 8);
          return _mm256_add_epi32(_mm256_madd_epi16(upper, w[k]),
                                  _mm256_madd_epi16(lower, w[2 + k]));
        };
        sums[c] = _mm256_add_epi32(products(0), products(1));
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
