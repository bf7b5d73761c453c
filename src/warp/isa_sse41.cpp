// SSE4.1: each window row pair is two 8-pixel halves, widened to 16 bits and
// multiplied with their coefficients by pmaddwd (exact in 32 bits).
#include "warp/loop.h"
#include "warp/x86.h"

namespace kw {
namespace {

struct Sse41 : X86Kernel {
  template <int CN>
  static void pixel(const uint8_t *window, ptrdiff_t channel_step,
                    ptrdiff_t pair_step, const Window &w, uint8_t *out) {
    const __m128i *coef = reinterpret_cast<const __m128i *>(w.w);
    finish<CN>(
        [&](int c) {
          __m128i sum = _mm_setzero_si128();
#pragma GCC unroll 8
          for (int half = 0; half < kTaps; half++) {
            const uint8_t *p = window + c * channel_step +
                               half / 2 * pair_step + half % 2 * kTaps;
            const __m128i pixels = _mm_cvtepu8_epi16(
                _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)));
            sum = _mm_add_epi32(sum, _mm_madd_epi16(pixels, coef[half]));
          }
          return sum;
        },
        out);
  }
};

} // namespace

void run_sse41(const Job &job) {
  run<Sse41>(job);
}

} // namespace kw
