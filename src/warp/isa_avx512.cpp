// AVX-512 (F and BW): two window row pairs (32 bytes) are widened to 32
// shorts and multiplied with their 32 coefficients by vpmaddwd.
#include "warp/loop.h"
#include "warp/x86.h"

namespace kw {
namespace {

struct Avx512 : X86Kernel {
  template <int CN>
  static void pixel(const uint8_t *window, ptrdiff_t channel_step,
                    ptrdiff_t pair_step, const Window &w, uint8_t *out) {
    const __m512i *coef = reinterpret_cast<const __m512i *>(w.w);
    finish<CN>(
        [&](int c) {
          __m512i sum = _mm512_setzero_si512();
#pragma GCC unroll 2
          for (int pairs = 0; pairs < kTaps / 4; pairs++) {
            const uint8_t *p =
                window + c * channel_step + 2 * pairs * pair_step;
            const __m256i bytes = _mm256_inserti128_si256(
                _mm256_castsi128_si256(
                    _mm_loadu_si128(reinterpret_cast<const __m128i *>(p))),
                _mm_loadu_si128(
                    reinterpret_cast<const __m128i *>(p + pair_step)),
                1);
            sum = _mm512_add_epi32(
                sum,
                _mm512_madd_epi16(_mm512_cvtepu8_epi16(bytes), coef[pairs]));
          }
          const __m256i half = _mm256_add_epi32(
              _mm512_castsi512_si256(sum), _mm512_extracti64x4_epi64(sum, 1));
          return _mm_add_epi32(_mm256_castsi256_si128(half),
                               _mm256_extracti128_si256(half, 1));
        },
        out);
  }
};

} // namespace

void run_avx512(const Job &job) {
  run<Avx512>(job);
}

} // namespace kw
