// The integer part of the warp, shared by the instruction sets' translation
// units. Each unit includes this file once and instantiates run<Kernel>()
// with its own window kernel; everything here has internal linkage, so the
// copies compiled with different instruction sets never mix.
//
// A Kernel provides
//   template <int CN> static void pixels(const uint8_t *pairs,
//       const int64_t *offset, const int32_t *coef, ptrdiff_t channel_step,
//       ptrdiff_t pair_step, uint8_t *out);
// which writes the kGroup * CN bytes of kGroup output pixels, pixel i from
// the window whose first row pair of channel 0 starts at pairs + offset[i]
// (see interleave_pairs) weighted by coefficient_table[coef[i]], and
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

// Output pixels per call of Kernel::pixels: the kernels reduce and store
// their sums a group at a time.
constexpr int kGroup = 8;

// OpenCV's final step: the sum carries kCoefBits fractional bits; round
// half up and saturate to 0..255.
inline uint8_t descale(int32_t sum) {
  const int32_t v = (sum + (1 << (kCoefBits - 1))) >> kCoefBits;
  return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// Copies the source into job.pairs: padded by kPad pixels on every side with
// what the border mode puts there, split into channels, and each padded row y
// stored together with row y + 1, pixel by pixel, so that one load gives a
// window row pair.
template <class Kernel, int CN> void interleave_pairs(const Job &job) {
  // Locals, not job's fields: stores through the output pointers may alias
  // anything, which would make the compiler reload the fields every pixel.
  const uint8_t *const data = job.src.data, *const border_row = job.border_row;
  const ptrdiff_t stride = job.src.stride, pair_stride = job.pair_stride;
  const int width = job.src.width, height = job.src.height;
  const BorderMode mode = job.border.mode;
  uint8_t value[CN];
  std::memcpy(value, job.border.value, CN);

  auto source_row = [&](int padded_y) {
    const int y = padded_y - kPad;
    if (y >= 0 && y < height)
      return data + y * stride;
    if (mode == BorderMode::constant)
      return border_row;
    return data + border_index(y, height, mode) * stride;
  };
  // Channel c of padded column x (beyond the image) of a row.
  auto beyond = [&](const uint8_t *row, int x, int c) -> uint8_t {
    if (mode == BorderMode::constant)
      return value[c];
    return row[border_index(x - kPad, width, mode) * CN + c];
  };
  for (int y = 0; y + 1 < height + 2 * kPad; y++) {
    const uint8_t *upper = source_row(y), *lower = source_row(y + 1);
    uint8_t *out[CN];
    for (int c = 0; c < CN; c++) {
      uint8_t *pair = job.pairs + (ptrdiff_t(y) * CN + c) * pair_stride;
      for (int x = 0; x < kPad; x++)
        for (int side = 0; side < 2; side++) {
          const int padded_x = side == 0 ? x : width + kPad + x;
          pair[2 * padded_x] = beyond(upper, padded_x, c);
          pair[2 * padded_x + 1] = beyond(lower, padded_x, c);
        }
      out[c] = pair + 2 * kPad;
    }
    const int done = Kernel::template interleave<CN>(upper, lower, out, width);
    // The rest, a channel at a time through restrict pointers: byte stores
    // through out[c] would otherwise reload the pointers every pixel (the
    // portable kernel's whole copy: 2000x1500 in 1.7 ms rather than 7.3).
    for (int c = 0; c < CN; c++) {
      const uint8_t *__restrict up = upper + c, *__restrict down = lower + c;
      uint8_t *__restrict pair = out[c];
      for (int x = done; x < width; x++) {
        pair[2 * x] = up[x * CN];
        pair[2 * x + 1] = down[x * CN];
      }
    }
  }
}

// Output tiles, tall and narrow: going down a tile's columns, each window
// shares most of its source rows with the one above, so a tile's source
// rows are read from memory about once, whatever the angle; a whole output
// row would cross the source diagonally, taking new cache lines every pixel.
// Each row of a tile has a fixed cost (locating its windows, a last partial
// group), so tiles are as wide as their source still stays in the caches:
// about 300 to 500 bytes of it across. Three channels: 128 pixels rather
// than 32 made bench/warp.py 10 to 14 per cent faster, 256 was slower on the
// large pictures, and once the rows were located in one loop 96 was 1 to 4
// per cent faster than 128; one channel: 512 rather than 128 made 2000x1500
// and 6000x4000 a third faster, 1024 as slow as 128.
constexpr int kTileHeight = 256;
template <int CN> constexpr int kTileWidth = CN == 1 ? 512 : CN == 3 ? 96 : 128;

// The start of a BORDER_REFLECT_101 window in the padded copy (source
// coordinates): the reflection repeats with period 2 (size - 1), and the
// copy holds its values from -kPad to size - 1 + kPad. A window beyond those
// reads its reflection's columns in reverse order: the window that ends
// where it starts, mirrored (sets `mirrored`).
inline int32_t reflected_start(int32_t start, int32_t size, bool &mirrored) {
  mirrored = false;
  if (start >= -kPad && start <= size + kPad - kTaps)
    return start;
  if (size == 1)
    return 0;
  const int32_t period = 2 * (size - 1);
  int32_t m = start % period;
  if (m < 0)
    m += period;
  if (m <= size + kPad - kTaps)
    return m;
  if (m - period >= -kPad)
    return m - period;
  mirrored = true;
  return period - m - (kTaps - 1);
}

// Where the windows of up to `Width` output pixels of one row lie: for
// pixel i, the window's top-left pixel in padded coordinates (left[i],
// top[i]), its offset in the pairs and its coefficients' index. With
// BORDER_CONSTANT a window that misses the image is the copy's corner, which
// holds only the border value. Simple loops over arrays, which the compiler
// vectorises. The entries after the last pixel, up to a whole group, repeat
// it.
template <int Width> struct Windows {
  int32_t left[Width], top[Width];
  int64_t offset[Width + kGroup];
  int32_t coef[Width + kGroup];

  // How a row's windows may be located. `direct`: with BORDER_CONSTANT,
  // every window of these pixels touches the source and none of their
  // positions was clamped to 16 bits (see FixedPointMap::touching);
  // `clamped`: BORDER_REPLICATE on a source whose clamp to the copy makes
  // the one to 16 bits idle. Both: every offset in the copy fits in 32 bits.
  enum class Path { general, direct, clamped };

  void locate(const Job &job, uint32_t row_x, uint32_t row_y, int first,
              int count, ptrdiff_t row_step, Path path) {
    const int32_t width = job.src.width, height = job.src.height;
    const int32_t *__restrict col_x = job.col_x + first;
    const int32_t *__restrict col_y = job.col_y + first;
    if (path == Path::direct)
      return straight<false>(job, row_x, row_y, col_x, col_y, count, row_step);
    if (path == Path::clamped)
      return straight<true>(job, row_x, row_y, col_x, col_y, count, row_step);
    for (int i = 0; i < count; i++) {
      const int32_t fx = subpixel_position(row_x, col_x[i]);
      const int32_t fy = subpixel_position(row_y, col_y[i]);
      left[i] = window_start(fx);
      top[i] = window_start(fy);
      coef[i] = (fy & (kSubpixels - 1)) * kSubpixels + (fx & (kSubpixels - 1));
    }
    switch (job.border.mode) {
    case BorderMode::constant:
      for (int i = 0; i < count; i++) {
        const bool touches =
            window_touches(left[i], width) && window_touches(top[i], height);
        left[i] = touches ? left[i] + kPad : 0;
        top[i] = touches ? top[i] + kPad : 0;
      }
      break;
    case BorderMode::replicate:
      // Every pixel beyond the image is its edge pixel, so a window beyond
      // the copy reads what the copy's outermost window reads.
      for (int i = 0; i < count; i++) {
        left[i] = std::clamp(left[i], 1 - kTaps, width - 1) + kPad;
        top[i] = std::clamp(top[i], 1 - kTaps, height - 1) + kPad;
      }
      break;
    case BorderMode::reflect101:
      for (int i = 0; i < count; i++) {
        bool mirror_x, mirror_y;
        left[i] = reflected_start(left[i], width, mirror_x) + kPad;
        top[i] = reflected_start(top[i], height, mirror_y) + kPad;
        const int mirror =
            (mirror_x ? kMirrorX : 0) | (mirror_y ? kMirrorY : 0);
        coef[i] += mirror * kSubpixels * kSubpixels;
      }
      break;
    }
    // A row's step fits in 32 bits (less than 2^15 pixels of up to four
    // channels, twice): the product of two sign-extended 32-bit numbers is
    // one instruction, where a 64-bit multiply of vectors takes several.
    const int32_t step = int32_t(row_step);
    for (int i = 0; i < count; i++)
      offset[i] = int64_t(top[i]) * step + 2 * left[i];
    pad(count);
  }

  // Nothing to replace: one loop straight from the positions to the
  // offsets, in 32 bits, with as few shifts as can be (AVX2 runs them and
  // the widening to 64 bits on two of its four pipes): the row's sub-pixel
  // bits are the coefficient index's upper bits in place, and 2 (sx >>
  // kMatrixBits) is sx >> (kMatrixBits - 1) made even where nothing is
  // clamped. `Clamp`: BORDER_REPLICATE's clamp of the window starts.
  template <bool Clamp>
  void straight(const Job &job, uint32_t row_x, uint32_t row_y,
                const int32_t *__restrict col_x,
                const int32_t *__restrict col_y, int count,
                ptrdiff_t row_step) {
    static_assert(kMatrixBits - kSubpixelBits == kSubpixelBits);
    const int32_t step = int32_t(row_step);
    const int32_t base = (kPad - kReach) * (step + 2);
    constexpr int32_t fraction = kSubpixels - 1;
    // The positions whose windows start at 1 - kTaps and at size - 1.
    const int32_t x_last = job.src.width - 1 + kReach;
    const int32_t y_last = job.src.height - 1 + kReach;
    constexpr int32_t low = 1 - kTaps + kReach;
    for (int i = 0; i < count; i++) {
      const int32_t sx = int32_t(row_x + uint32_t(col_x[i]));
      const int32_t sy = int32_t(row_y + uint32_t(col_y[i]));
      coef[i] =
          (sy & fraction << kSubpixelBits) | ((sx >> kSubpixelBits) & fraction);
      if constexpr (Clamp)
        offset[i] = std::clamp(sy >> kMatrixBits, low, y_last) * step +
                    2 * std::clamp(sx >> kMatrixBits, low, x_last) + base;
      else
        offset[i] = (sy >> kMatrixBits) * step +
                    ((sx >> (kMatrixBits - 1)) & ~1) + base;
    }
    pad(count);
  }

  void pad(int count) {
    for (int i = count; i < count + kGroup; i++) {
      offset[i] = offset[count - 1];
      coef[i] = coef[count - 1];
    }
  }
};

// Writes `count` pixels of the border value, from `line`: kLine pixels of
// it.
constexpr int kLine = 64;
template <int CN> void fill(uint8_t *out, int count, const uint8_t *line) {
  for (; count > 0; count -= kLine, out += kLine * CN)
    std::memcpy(out, line, size_t(std::min(count, kLine)) * CN);
}

// Going down a tile, the windows reach the copy's next rows a few output rows
// later, on a diagonal walk that the hardware prefetchers do not follow: each
// group asks for the row pair kPrefetchPair below the windows of its pixels
// 0 and 4 (2000x1500 and 6000x4000: 0.09 and 0.10 of OpenCV's time rather
// than 0.10 and 0.11). Only for copies of more than 4 MiB: a 500x375 one
// (1.2 MB) mostly stays in the caches from the copying, and was no faster.
constexpr int kPrefetchPair = 5, kPrefetchEvery = 4;
constexpr int64_t kPrefetchAbove = int64_t(4) << 20;

template <class Kernel, int CN> void warp_channels(const Job &job) {
  interleave_pairs<Kernel, CN>(job);

  const uint8_t *const pairs = job.pairs;
  const ptrdiff_t channel_step = job.pair_stride;
  const ptrdiff_t row_step = CN * job.pair_stride;
  const ptrdiff_t pair_step = 2 * row_step;
  const int width = job.dst_width, height = job.dst_height;
  const bool constant = job.border.mode == BorderMode::constant;
  // The last byte of the copy: prefetches stay inside it.
  const int64_t pair_end =
      (job.src.height + 2 * kPad - 1) * int64_t(row_step) - 1;
  const bool prefetch = pair_end >= kPrefetchAbove;
  const bool small = pair_end <= INT32_MAX;
  // A BORDER_REPLICATE window start clamped to 16 bits is beyond the copy's
  // outermost windows when the source is at most INT16_MAX - 2 pixels
  // across (see window_start), and clamped to them anyway.
  const bool clamped =
      job.border.mode == BorderMode::replicate && small &&
      std::max(job.src.width, job.src.height) <= INT16_MAX - kReach + 1;
  if (constant) {
    uint8_t line[kLine * CN];
    for (int i = 0; i < kLine * CN; i++)
      line[i] = job.border.value[i % CN];
    for (int y = 0; y < height; y++) {
      uint8_t *row = job.dst + ptrdiff_t(y) * width * CN;
      fill<CN>(row, job.first[y], line);
      fill<CN>(row + ptrdiff_t(job.end[y]) * CN, width - job.end[y], line);
    }
  }

  constexpr int tile_width = kTileWidth<CN>;
  Windows<tile_width> windows;
  for (int y0 = 0; y0 < height; y0 += kTileHeight)
    for (int x0 = 0; x0 < width; x0 += tile_width)
      for (int y = y0; y < y0 + kTileHeight && y < height; y++) {
        const int first = constant ? std::max(job.first[y], x0) : x0;
        const int end =
            std::min(constant ? job.end[y] : width, x0 + tile_width);
        const int count = end - first;
        if (count <= 0)
          continue;
        using Path = typename Windows<tile_width>::Path;
        windows.locate(job, job.row_x[y], job.row_y[y], first, count, row_step,
                       constant && job.touching[y] && small ? Path::direct
                       : clamped                            ? Path::clamped
                                                            : Path::general);
        uint8_t *out = job.dst + (ptrdiff_t(y) * width + first) * CN;
        int i = 0;
        for (; i + kGroup <= count; i += kGroup) {
          if (prefetch)
            for (int k = 0; k < kGroup; k += kPrefetchEvery)
              for (int c = 0; c < CN; c++)
                __builtin_prefetch(
                    pairs + std::min(windows.offset[i + k] + c * channel_step +
                                         kPrefetchPair * pair_step,
                                     pair_end));
          Kernel::template pixels<CN>(pairs, windows.offset + i,
                                      windows.coef + i, channel_step, pair_step,
                                      out + i * CN);
        }
        if (i < count) {
          uint8_t group[kGroup * CN];
          Kernel::template pixels<CN>(pairs, windows.offset + i,
                                      windows.coef + i, channel_step, pair_step,
                                      group);
          std::memcpy(out + i * CN, group, size_t(count - i) * CN);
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
