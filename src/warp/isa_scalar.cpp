// The portable kernel: the window's 64 products per channel, one by one.
#include "warp/loop.h"

namespace kw {
namespace {

struct Scalar {
  template <int CN>
  static void pixel(const uint8_t *window, ptrdiff_t channel_step,
                    ptrdiff_t pair_step, const Window &w, uint8_t *out) {
#pragma GCC unroll 4
    for (int c = 0; c < CN; c++) {
      int32_t sum = 0;
#pragma GCC unroll 4
      for (int pair = 0; pair < kTaps / 2; pair++) {
        const uint8_t *p = window + c * channel_step + pair * pair_step;
        const int16_t *coef = w.w + pair * 2 * kTaps;
        for (int i = 0; i < 2 * kTaps; i++)
          sum += p[i] * coef[i];
      }
      out[c] = descale(sum);
    }
  }

  template <int CN>
  static int interleave(const uint8_t *, const uint8_t *, uint8_t *const[CN],
                        int) {
    return 0;
  }
};

} // namespace

void run_scalar(const Job &job) {
  run<Scalar>(job);
}

} // namespace kw
