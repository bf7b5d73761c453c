// The portable kernel: the window's 64 products per channel, one by one.
#include "warp/loop.h"

namespace kw {
namespace {

struct Scalar {
  template <int CN>
  static void pixels(const uint8_t *pairs, const int64_t *offset,
                     const int32_t *coef, ptrdiff_t channel_step,
                     ptrdiff_t pair_step, uint8_t *out) {
    for (int i = 0; i < kGroup; i++) {
      // The coefficients in the pairs' byte order: the inner loop runs over
      // both arrays in step, which the compiler vectorises.
      const int16_t *w = byte_order_table[coef[i]].w;
#pragma GCC unroll 4
      for (int c = 0; c < CN; c++) {
        int32_t sum = 0;
#pragma GCC unroll 4
        for (int pair = 0; pair < kTaps / 2; pair++) {
          const uint8_t *p =
              pairs + offset[i] + c * channel_step + pair * pair_step;
          for (int k = 0; k < 2 * kTaps; k++)
            sum += p[k] * w[pair * 2 * kTaps + k];
        }
        out[i * CN + c] = descale(sum);
      }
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
