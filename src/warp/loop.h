// The integer part of the warp, shared by the instruction sets' translation
// units. Each unit includes this file once and instantiates run<Kernel>()
// with its own window kernel; everything here has internal linkage, so the
// copies compiled with different instruction sets never mix.
//
// A Kernel provides
//   template <int CN> static void pixel(const uint8_t *window,
//       ptrdiff_t channel_step, ptrdiff_t pair_step, const Window &w,
//       uint8_t *out);
// which writes the CN channels of one output pixel from the window whose
// first row pair of channel 0 starts at `window` (see interleave_pairs), and
//   template <int CN> static int interleave(const uint8_t *upper,
//       const uint8_t *lower, uint8_t *const out[CN], int width);
// which does the first pixels of one row pair of interleave_pairs and
// returns how many it did.
#pragma once

#include "warp/kernel.h"

#include <algorithm>
#include <cstring>

namespace kw {
namespace {

// OpenCV's final step: the sum carries kCoefBits fractional bits; round
// half up and saturate to 0..255.
inline uint8_t descale(int32_t sum) {
  const int32_t v = (sum + (1 << (kCoefBits - 1))) >> kCoefBits;
  return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// Copies the source into job.pairs: padded by kPad zero pixels on every
// side, split into channels, and each padded row y stored together with row
// y + 1, pixel by pixel, so that one load gives a window row pair.
template <class Kernel, int CN> void interleave_pairs(const Job &job) {
  // Locals, not job's fields: stores through uint8_t pointers may alias
  // anything, which would make the compiler reload the fields every pixel.
  const uint8_t *const data = job.src.data, *const zero_row = job.zero_row;
  const ptrdiff_t stride = job.src.stride, pair_stride = job.pair_stride;
  const int width = job.src.width, height = job.src.height;

  auto source_row = [&](int padded_y) {
    const int y = padded_y - kPad;
    return y < 0 || y >= height ? zero_row : data + y * stride;
  };
  for (int y = 0; y + 1 < height + 2 * kPad; y++) {
    const uint8_t *upper = source_row(y), *lower = source_row(y + 1);
    uint8_t *out[CN];
    for (int c = 0; c < CN; c++) {
      uint8_t *pair = job.pairs + (ptrdiff_t(y) * CN + c) * pair_stride;
      std::memset(pair, 0, 2 * kPad);
      std::memset(pair + pair_stride - 2 * kPad, 0, 2 * kPad);
      out[c] = pair + 2 * kPad;
    }
    for (int x = Kernel::template interleave<CN>(upper, lower, out, width);
         x < width; x++)
      for (int c = 0; c < CN; c++) {
        out[c][2 * x] = upper[x * CN + c];
        out[c][2 * x + 1] = lower[x * CN + c];
      }
  }
}

// Output tiles: the source pixels that one tile reads stay in the cache (a
// whole output row crosses the source diagonally).
constexpr int kTileHeight = 16, kTileWidth = 64;

// Where the windows of up to kTileWidth output pixels of one row lie: for
// pixel i, the window's top-left pixel in padded coordinates (left[i],
// top[i]) and its coefficients' index, or left[i] = -1 when the window is
// wholly outside the image (the pixel stays 0). One simple loop over arrays,
// which the compiler vectorises.
struct Windows {
  int32_t left[kTileWidth], top[kTileWidth], coef[kTileWidth];

  void locate(const Job &job, uint32_t row_x, uint32_t row_y, int first,
              int count) {
    const int32_t last_left = job.src.width + kPad - 1;
    const int32_t last_top = job.src.height + kPad - 1;
    const int32_t *__restrict col_x = job.col_x + first;
    const int32_t *__restrict col_y = job.col_y + first;
    for (int i = 0; i < count; i++) {
      const int32_t fx = subpixel_position(row_x, col_x[i]);
      const int32_t fy = subpixel_position(row_y, col_y[i]);
      const int32_t l = window_start(fx), t = window_start(fy);
      const bool touches = l >= 0 && l <= last_left && t >= 0 && t <= last_top;
      left[i] = touches ? l : -1;
      top[i] = t;
      coef[i] = (fy & (kSubpixels - 1)) * kSubpixels + (fx & (kSubpixels - 1));
    }
  }
};

template <class Kernel, int CN> void warp_channels(const Job &job) {
  interleave_pairs<Kernel, CN>(job);

  const uint8_t *const pairs = job.pairs;
  const ptrdiff_t channel_step = job.pair_stride;
  const ptrdiff_t row_step = CN * job.pair_stride;
  const ptrdiff_t pair_step = 2 * row_step;
  const int width = job.dst_width, height = job.dst_height;
  Windows windows;
  for (int y0 = 0; y0 < height; y0 += kTileHeight)
    for (int x0 = 0; x0 < width; x0 += kTileWidth)
      for (int y = y0; y < y0 + kTileHeight && y < height; y++) {
        const int first = std::max(job.first[y], x0);
        const int count = std::min(job.end[y], x0 + kTileWidth) - first;
        if (count <= 0)
          continue;
        windows.locate(job, job.row_x[y], job.row_y[y], first, count);
        uint8_t *out = job.dst + (ptrdiff_t(y) * width + first) * CN;
        for (int i = 0; i < count; i++, out += CN) {
          if (windows.left[i] < 0)
            continue;
          const uint8_t *window =
              pairs + windows.top[i] * row_step + 2 * windows.left[i];
          Kernel::template pixel<CN>(window, channel_step, pair_step,
                                     coefficient_table[windows.coef[i]], out);
        }
      }
}

template <class Kernel> void run(const Job &job) {
  switch (job.src.channels) {
  case 1:
    return warp_channels<Kernel, 1>(job);
  case 3:
    return warp_channels<Kernel, 3>(job);
  case 4:
    return warp_channels<Kernel, 4>(job);
  }
}

} // namespace
} // namespace kw
