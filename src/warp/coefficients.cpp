// OpenCV's integer Lanczos-4 coefficients (imgwarp.cpp: interpolateLanczos4,
// initInterTab1D, initInterTab2D), rebuilt with the same float and double
// operations in the same order, so that every entry is the same integer.
#include "warp/kernel.h"

#include <algorithm>
#include <cmath>

namespace kw {

Window coefficient_table[4 * kSubpixels * kSubpixels];
Window byte_order_table[4 * kSubpixels * kSubpixels];

namespace {

// The eight 1-D weights for a source position `x` (0 <= x < 1) past the
// window's fourth pixel: sin(a) sin(a / 4) / (a^2 / 4) with a = pi * d for
// each distance d, normalised to sum 1 in float. The eight sines follow from
// one sine and cosine by the angle-sum rule, as OpenCV computes them.
void lanczos4_weights(float x, float weights[kTaps]) {
  const double r = 0.70710678118654752440084436210485; // sin(pi / 4)
  // sin(y0 - k pi/4) = sin(y0) sin_shift[k][0] + cos(y0) sin_shift[k][1]
  const double sin_shift[kTaps][2] = {{1, 0},  {-r, -r}, {0, 1},  {r, -r},
                                      {-1, 0}, {r, r},   {0, -1}, {-r, r}};
  const double y0 = -(x + 3) * M_PI * 0.25;
  const double sin_y0 = std::sin(y0), cos_y0 = std::cos(y0);
  float sum = 0;
  for (int i = 0; i < kTaps; i++) {
    const float distance = x + 3 - i;
    if (std::fabs(distance) >= 1e-6f) {
      const double y = -distance * M_PI * 0.25;
      weights[i] = static_cast<float>(
          (sin_shift[i][0] * sin_y0 + sin_shift[i][1] * cos_y0) / (y * y));
    } else {
      // On a pixel: this tap takes (almost) all the weight after normalising.
      weights[i] = 1e30f;
    }
    sum += weights[i];
  }
  const float inverse = 1.f / sum;
  for (int i = 0; i < kTaps; i++)
    weights[i] *= inverse;
}

// OpenCV's saturate_cast<short>(float): round half to even, then clamp.
int16_t to_short(float v) {
  const long rounded = std::lrint(v);
  return static_cast<int16_t>(std::clamp<long>(rounded, INT16_MIN, INT16_MAX));
}

// The 8x8 integer window for the 1-D weights of the two axes, in OpenCV's
// row-major order: products rounded to kCoefBits bits, then the rounding
// error of the whole window given to one of its four central entries (the
// greatest when the sum fell short, the least when it overshot), so that the
// entries sum to exactly 2^kCoefBits.
void integer_window(const float wy[kTaps], const float wx[kTaps],
                    int16_t out[kTaps * kTaps]) {
  int sum = 0;
  for (int r = 0; r < kTaps; r++)
    for (int c = 0; c < kTaps; c++)
      sum += out[r * kTaps + c] = to_short(wy[r] * wx[c] * (1 << kCoefBits));
  const int excess = sum - (1 << kCoefBits);
  if (excess == 0)
    return;
  const int centre = kTaps / 2;
  int least = centre * kTaps + centre, greatest = least;
  for (int r = centre; r < centre + 2; r++)
    for (int c = centre; c < centre + 2; c++) {
      const int i = r * kTaps + c;
      if (out[i] < out[least])
        least = i;
      else if (out[i] > out[greatest])
        greatest = i;
    }
  const int adjusted = excess < 0 ? greatest : least;
  out[adjusted] = static_cast<int16_t>(out[adjusted] - excess);
}

void fill_coefficient_table() {
  float weights[kSubpixels][kTaps];
  for (int f = 0; f < kSubpixels; f++)
    lanczos4_weights(f * (1.f / kSubpixels), weights[f]);

  for (int fy = 0; fy < kSubpixels; fy++)
    for (int fx = 0; fx < kSubpixels; fx++) {
      int16_t window[kTaps * kTaps];
      integer_window(weights[fy], weights[fx], window);
      // Into the kernels' orders, as it is and mirrored.
      for (int mirror = 0; mirror < 4; mirror++) {
        const int index = (mirror * kSubpixels + fy) * kSubpixels + fx;
        for (int row = 0; row < kTaps; row++)
          for (int col = 0; col < kTaps; col++) {
            const int from_row = mirror & kMirrorY ? kTaps - 1 - row : row;
            const int from_col = mirror & kMirrorX ? kTaps - 1 - col : col;
            const int16_t w = window[from_row * kTaps + from_col];
            coefficient_table[index].w[window_index(row, col)] = w;
            byte_order_table[index].w[byte_index(row, col)] = w;
          }
      }
    }
}

} // namespace

void build_coefficient_table() {
  // Once per process: a later import (another interpreter) must not write
  // the table while a warp without the GIL reads it.
  static const bool built = (fill_coefficient_table(), true);
  (void)built;
}

} // namespace kw
