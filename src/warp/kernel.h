// The Lanczos-4 affine warp of 8-bit images, computed exactly as OpenCV's
// cv::warpAffine(..., INTER_LANCZOS4, borderMode, borderValue) computes it for
// BORDER_CONSTANT, BORDER_REPLICATE and BORDER_REFLECT_101.
//
// OpenCV works in integers once the inverse matrix is known: every output
// pixel's source position is a fixed-point number with 5 fractional bits per
// axis, the 8x8 window of source pixels around it is weighted by one of
// 32x32 tables of 15-bit integer coefficients, and the integer sum is rounded
// and saturated. Integer sums do not depend on their order, so every
// instruction set below yields the same bytes.
//
// The floating-point part (the inverse matrix and its fixed-point rows and
// columns) is done once, in portable code (map.cpp); each instruction set's
// translation unit runs the integer part. Those units use only the plain
// Job struct and functions of internal linkage, so that no inline function
// or template compiled for one instruction set can stand in for another's
// when the linker merges copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kw {

// Fixed-point layout of OpenCV's map (imgwarp.cpp): the matrix is scaled by
// 2^kMatrixBits, positions keep kSubpixelBits fractional bits per axis.
constexpr int kMatrixBits = 10;
constexpr int kSubpixelBits = 5;
constexpr int kSubpixels = 1 << kSubpixelBits;
// The coefficients of one window sum to 2^kCoefBits.
constexpr int kCoefBits = 15;

// The window reaches 3 pixels left of and above the source position and 4
// right of and below it. The kernels read a padded copy of the source: kPad
// pixels on every side hold what the border mode puts beyond the image, so
// that every window that touches the image reads only the copy. One pixel
// more than a window's reach beyond the image: with BORDER_CONSTANT, the
// window at the copy's corner holds only the border value, and stands in for
// every window that misses the image.
constexpr int kTaps = 8;
constexpr int kReach = 3;
constexpr int kPad = kTaps;

// OpenCV's border modes (cv::BorderTypes) that the kernel serves.
enum class BorderMode { constant = 0, replicate = 1, reflect101 = 4 };

// What lies beyond the source: the mode, and for BORDER_CONSTANT the value of
// each channel (cv::Scalar saturated to bytes).
struct Border {
  BorderMode mode = BorderMode::constant;
  uint8_t value[4] = {0, 0, 0, 0};
};

// The position arithmetic of OpenCV's map, shared by the window spans of
// map.cpp and the kernels (internal linkage: each translation unit compiles
// its own copy, with its own instruction set).
namespace {

// A fixed-point position (row + col, modulo 2^32) in sub-pixels.
inline int32_t subpixel_position(uint32_t row, int32_t col) {
  return int32_t(row + uint32_t(col)) >> (kMatrixBits - kSubpixelBits);
}

// The first column (or row) of the window around a position in sub-pixels,
// in source coordinates; OpenCV keeps the whole-pixel part in a short
// (saturate_cast<short>).
inline int32_t window_start(int32_t subpixels) {
  const int32_t pixel = subpixels >> kSubpixelBits;
  const int32_t whole = pixel < INT16_MIN   ? INT16_MIN
                        : pixel > INT16_MAX ? INT16_MAX
                                            : pixel;
  return whole - kReach;
}

// Whether a window starting at `start` covers any of 0 .. size - 1.
inline bool window_touches(int32_t start, int32_t size) {
  return start >= 1 - kTaps && start < size;
}

// The source index that OpenCV's borderInterpolate gives `p` for BORDER_
// REPLICATE and BORDER_REFLECT_101 (the reflection repeats, with period
// 2 (size - 1)).
inline int32_t border_index(int32_t p, int32_t size, BorderMode mode) {
  if (p >= 0 && p < size)
    return p;
  if (mode == BorderMode::replicate || size == 1)
    return p < 0 ? 0 : size - 1;
  const int32_t period = 2 * (size - 1);
  p %= period;
  if (p < 0)
    p += period;
  return p < size ? p : period - p;
}

} // namespace

// Coefficients of the window for one sub-pixel position, in the order the
// kernels read them: the even rows (0, 2, 4, 6), then the odd rows, each row
// of kTaps columns. A row pair of the source copy (see Job::pairs) holds the
// upper row's pixels in its even bytes and the lower row's in its odd bytes:
// masked and shifted as 16-bit lanes, they meet the even and the odd rows'
// coefficients without any reordering.
namespace {
constexpr int window_index(int row, int col) {
  return (row % 2 * (kTaps / 2) + row / 2) * kTaps + col;
}
// The order of the pairs' own bytes, in which the portable kernel reads the
// pixels: the window's rows in pairs, and in each pair the two rows'
// coefficients interleaved column by column.
constexpr int byte_index(int row, int col) {
  return (row / 2 * kTaps + col) * 2 + row % 2;
}
} // namespace
struct alignas(64) Window {
  int16_t w[kTaps * kTaps];
};
// Indexed by (mirror * kSubpixels + fy) * kSubpixels + fx. Mirror 0 is
// OpenCV's table; bit 0 of mirror flips the window left to right, bit 1 top
// to bottom. BORDER_REFLECT_101 reads a window far beyond the image as a
// mirrored window inside the padded copy.
constexpr int kMirrorX = 1, kMirrorY = 2;
extern Window coefficient_table[4 * kSubpixels * kSubpixels];
// The same windows in byte_index order, for the portable kernel (copying a
// window into that order for each pixel cost it a tenth of its time) and the
// AVX2 one, which widens row pairs as they are.
extern Window byte_order_table[4 * kSubpixels * kSubpixels];

// Fills both tables (the first call only); called before any warp.
void build_coefficient_table();

// A source image: 8-bit, `channels` interleaved, rows `stride` bytes apart.
struct Image {
  const uint8_t *data;
  ptrdiff_t stride;
  int width, height, channels;
};

// The fixed-point source position of output pixel (x, y) is
// (row_x[y] + col_x[x], row_y[y] + col_y[x]), added modulo 2^32. Only the
// pixels first[y] <= x < end[y] of row y can have a window that touches the
// source; with BORDER_CONSTANT the others are the border value. Where
// touching[y], every one of them does, and none of their window starts was
// clamped to 16 bits.
struct FixedPointMap {
  std::vector<int32_t> row_x, row_y, col_x, col_y;
  std::vector<int32_t> first, end;
  std::vector<uint8_t> touching;
};

// The map of the 2x3 row-major `matrix` for an output of the given size and
// a source of the given size. The matrix maps source to output positions and
// is inverted first, unless `inverse` says it already maps output to source
// (WARP_INVERSE_MAP).
FixedPointMap fixed_point_map(const double matrix[6], bool inverse,
                              int dst_width, int dst_height, int src_width,
                              int src_height);

// The instruction sets, from the most portable.
enum class Isa { scalar, sse41, avx2, avx512 };
constexpr Isa kAllIsas[] = {Isa::scalar, Isa::sse41, Isa::avx2, Isa::avx512};

const char *isa_name(Isa isa);
bool cpu_has(Isa isa);

// Warps `src` into `dst` (dst_width * dst_height * channels bytes, every one
// written) with an instruction set that the CPU has. Throws std::bad_alloc
// when the padded copy of the source does not fit in memory.
void warp_lanczos4(const Image &src, const FixedPointMap &map,
                   const Border &border, uint8_t *dst, int dst_width,
                   int dst_height, Isa isa);

// What one instruction set's translation unit is given.
struct Job {
  Image src;
  Border border;
  uint8_t *dst;
  int dst_width, dst_height;
  const int32_t *row_x, *row_y, *col_x, *col_y, *first, *end;
  const uint8_t *touching;
  // Scratch for the padded source in row pairs: for padded row y and
  // channel c, the pair_stride bytes at (y * channels + c) * pair_stride hold
  // rows y and y + 1 of that channel interleaved pixel by pixel.
  uint8_t *pairs;
  ptrdiff_t pair_stride;
  // width * channels bytes of the border value: the rows beyond the image
  // with BORDER_CONSTANT.
  const uint8_t *border_row;
};

void run_scalar(const Job &job);
void run_sse41(const Job &job);
void run_avx2(const Job &job);
void run_avx512(const Job &job);

} // namespace kw
