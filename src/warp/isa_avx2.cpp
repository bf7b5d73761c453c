// AVX2: each window row pair (16 bytes) is widened to 16 shorts in one go and
// multiplied with its 16 coefficients by vpmaddwd (exact in 32 bits).
#include "warp/loop.h"
#include "warp/x86.h"

namespace kw {
namespace {

struct Avx2 : X86Kernel {
  template <int CN>
  static void pixel(const uint8_t *window, ptrdiff_t channel_step,
                    ptrdiff_t pair_step, const Window &w, uint8_t *out) {
    const __m256i *coef = reinterpret_cast<const __m256i *>(w.w);
    finish<CN>(
        [&](int c) {
          __m256i sum = _mm256_setzero_si256();
#pragma GCC unroll 4
          for (int pair = 0; pair < kTaps / 2; pair++) {
            const __m256i pixels = _mm256_cvtepu8_epi16(
                _mm_loadu_si128(reinterpret_cast<const __m128i *>(
                    window + c * channel_step + pair * pair_step)));
            sum = _mm256_add_epi32(sum, _mm256_madd_epi16(pixels, coef[pair]));
          }
          return _mm_add_epi32(_mm256_castsi256_si128(sum),
                               _mm256_extracti128_si256(sum, 1));
        },
        out);
  }
};

} // namespace

void run_avx2(const Job &job) {
  run<Avx2>(job);
}

} // namespace kw
