// The Lanczos-4 affine warp of 8-bit images, computed exactly as OpenCV's
// cv::warpAffine(..., INTER_LANCZOS4, BORDER_CONSTANT, 0) computes it.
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
// right of and below it. The source is padded with kPad zero pixels on every
// side, so that a window that touches the image at all reads only memory of
// the padded copy, where the pixels outside the image count as 0.
constexpr int kTaps = 8;
constexpr int kReach = 3;
constexpr int kPad = kTaps - 1;

// The position arithmetic of OpenCV's map, shared by the window spans of
// map.cpp and the kernels (internal linkage: each translation unit compiles
// its own copy, with its own instruction set).
namespace {

// A fixed-point position (row + col, modulo 2^32) in sub-pixels.
inline int32_t subpixel_position(uint32_t row, int32_t col) {
  return int32_t(row + uint32_t(col)) >> (kMatrixBits - kSubpixelBits);
}

// The first column (or row) of the window around a position in sub-pixels,
// in padded coordinates; OpenCV keeps the whole-pixel part in a short
// (saturate_cast<short>).
inline int32_t window_start(int32_t subpixels) {
  const int32_t pixel = subpixels >> kSubpixelBits;
  const int32_t whole = pixel < INT16_MIN   ? INT16_MIN
                        : pixel > INT16_MAX ? INT16_MAX
                                            : pixel;
  return whole - kReach + kPad;
}

} // namespace

// Coefficients of the window for one sub-pixel position, in the order the
// kernels read them: the window's rows in pairs, and in each pair the two
// rows' coefficients interleaved column by column (w[2k][0], w[2k+1][0],
// w[2k][1], w[2k+1][1], ...), matching the row-pair layout of the source.
struct alignas(64) Window {
  int16_t w[kTaps * kTaps];
};
// Indexed by fy * kSubpixels + fx.
extern Window coefficient_table[kSubpixels * kSubpixels];

// Fills coefficient_table (the first call only); called before any warp.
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
// source; the others are 0.
struct FixedPointMap {
  std::vector<int32_t> row_x, row_y, col_x, col_y;
  std::vector<int32_t> first, end;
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

// Warps `src` into `dst` (zero-filled, dst_width * dst_height * channels
// bytes) with an instruction set that the CPU has. Throws std::bad_alloc when
// the padded copy of the source does not fit in memory.
void warp_lanczos4(const Image &src, const FixedPointMap &map, uint8_t *dst,
                   int dst_width, int dst_height, Isa isa);

// What one instruction set's translation unit is given.
struct Job {
  Image src;
  uint8_t *dst;
  int dst_width, dst_height;
  const int32_t *row_x, *row_y, *col_x, *col_y, *first, *end;
  // Scratch for the padded source in row pairs: for padded row y and
  // channel c, the pair_stride bytes at (y * channels + c) * pair_stride hold
  // rows y and y + 1 of that channel interleaved pixel by pixel.
  uint8_t *pairs;
  ptrdiff_t pair_stride;
  // width * channels zero bytes: the rows above and below the image.
  const uint8_t *zero_row;
};

void run_scalar(const Job &job);
void run_sse41(const Job &job);
void run_avx2(const Job &job);
void run_avx512(const Job &job);

} // namespace kw
