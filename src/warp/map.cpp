// The floating-point part of the warp, the choice of instruction set, and the
// scratch memory of the integer part.
#include "warp/kernel.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <new>

#if defined(__unix__)
#include <sys/mman.h>
#endif

#if defined(__x86_64__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace kw {

namespace {

// OpenCV's saturate_cast<int>(double), which is cvRound: round half to even;
// on x86-64 the SSE2 conversion, whose answer for NaN and for values outside
// the int range is INT_MIN.
int32_t round_to_int(double v) {
#if defined(__x86_64__) || defined(_M_X64)
  return _mm_cvtsd_si32(_mm_set_sd(v));
#else
  const double rounded = std::nearbyint(v);
  if (!(rounded >= INT_MIN && rounded <= INT_MAX))
    return INT_MIN;
  return static_cast<int32_t>(rounded);
#endif
}

// Sums of fixed-point values wrap around, as OpenCV's vector code does.
int32_t wrapping_add(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) +
                              static_cast<uint32_t>(b));
}

// Inverts the affine map in place, with OpenCV's operations (a singular
// matrix becomes all zeros but its translation).
void invert_affine(double m[6]) {
  double det = m[0] * m[4] - m[1] * m[3];
  det = det != 0 ? 1. / det : 0;
  const double a11 = m[4] * det, a22 = m[0] * det;
  m[0] = a11;
  m[1] *= -det;
  m[3] *= -det;
  m[4] = a22;
  const double b1 = -m[0] * m[2] - m[1] * m[5];
  const double b2 = -m[3] * m[2] - m[4] * m[5];
  m[2] = b1;
  m[5] = b2;
}

// Where along one output row the window touches the source (window_touches
// on both axes).
class RowSpan {
public:
  RowSpan(const FixedPointMap &map, int src_width, int src_height)
      : map_(map), src_width_(src_width), src_height_(src_height) {}

  // Sets [first, end) to the columns whose window may touch the source in
  // row y: all columns unless the row's positions are monotonic, where each
  // of the four bounds holds on a prefix or a suffix of the row. Returns
  // whether every window in [first, end) touches the source unclamped: a
  // window start that touches is below the source's size, so at most
  // INT16_MAX - kReach - 1 and not clamped when the size is at most that.
  bool find(int y, int32_t &first, int32_t &end) {
    const int width = int(map_.col_x.size());
    first = 0;
    end = width;
    if (width == 0 || !monotonic(map_.row_x[y], map_.col_x) ||
        !monotonic(map_.row_y[y], map_.col_y))
      return false;
    auto left = [&](int x) {
      return window_start(subpixel_position(map_.row_x[y], map_.col_x[x]));
    };
    auto top = [&](int x) {
      return window_start(subpixel_position(map_.row_y[y], map_.col_y[x]));
    };
    restrict_to(first, end, hints_[0],
                [&](int x) { return left(x) >= 1 - kTaps; });
    restrict_to(first, end, hints_[1],
                [&](int x) { return left(x) < src_width_; });
    restrict_to(first, end, hints_[2],
                [&](int x) { return top(x) >= 1 - kTaps; });
    restrict_to(first, end, hints_[3],
                [&](int x) { return top(x) < src_height_; });
    if (first > end)
      first = end;
    return std::max(src_width_, src_height_) <= INT16_MAX - kReach;
  }

private:
  // Whether row + col[x] is monotonic in x: col is (cvRound's INT_MIN marks
  // a value out of range) and no sum wraps around.
  static bool monotonic(int32_t row, const std::vector<int32_t> &col) {
    if (col.front() == INT_MIN || col.back() == INT_MIN)
      return false;
    for (int64_t c : {col.front(), col.back()}) {
      const int64_t sum = row + c;
      if (sum < INT32_MIN || sum > INT32_MAX)
        return false;
    }
    return true;
  }

  // Narrows [first, end) to where `holds` does; `holds` is true on a prefix
  // or a suffix of the whole row. `hint`: where the previous row's answer
  // changed (-1 at first). The answers of neighbouring rows lie a few
  // columns apart, so the search gallops out from there: a plain bisection
  // of every row took a tenth of a one-channel 500x375 warp.
  template <class Predicate>
  void restrict_to(int32_t &first, int32_t &end, int &hint,
                   Predicate holds) const {
    const int width = int(map_.col_x.size());
    const bool at_start = holds(0), at_end = holds(width - 1);
    if (at_start == at_end) {
      if (!at_start)
        first = end = 0;
      return;
    }
    // The first index where holds() differs from holds(0): between lo,
    // where it does not, and hi, where it does.
    int lo = 0, hi = width - 1;
    if (hint > lo && hint < hi) {
      if (holds(hint) == at_start) {
        lo = hint;
        for (int step = 1; hi - lo > step; step *= 2) {
          if (holds(lo + step) != at_start) {
            hi = lo + step;
            break;
          }
          lo += step;
        }
      } else {
        hi = hint;
        for (int step = 1; hi - lo > step; step *= 2) {
          if (holds(hi - step) == at_start) {
            lo = hi - step;
            break;
          }
          hi -= step;
        }
      }
    }
    while (hi - lo > 1) {
      const int mid = lo + (hi - lo) / 2;
      (holds(mid) == at_start ? lo : hi) = mid;
    }
    hint = hi;
    if (at_start)
      end = std::min(end, int32_t(hi));
    else
      first = std::max(first, int32_t(hi));
  }

  const FixedPointMap &map_;
  const int src_width_, src_height_;
  int hints_[4] = {-1, -1, -1, -1};
};

} // namespace

FixedPointMap fixed_point_map(const double matrix[6], bool inverse,
                              int dst_width, int dst_height, int src_width,
                              int src_height) {
  double m[6];
  std::copy(matrix, matrix + 6, m);
  if (!inverse)
    invert_affine(m);

  const int scale = 1 << kMatrixBits;
  // Half a sub-pixel step, so that truncating to sub-pixels rounds.
  const int half_subpixel = scale / kSubpixels / 2;
  FixedPointMap map;
  map.col_x.resize(dst_width);
  map.col_y.resize(dst_width);
  for (int x = 0; x < dst_width; x++) {
    map.col_x[x] = round_to_int(m[0] * x * scale);
    map.col_y[x] = round_to_int(m[3] * x * scale);
  }
  map.row_x.resize(dst_height);
  map.row_y.resize(dst_height);
  for (int y = 0; y < dst_height; y++) {
    map.row_x[y] =
        wrapping_add(round_to_int((m[1] * y + m[2]) * scale), half_subpixel);
    map.row_y[y] =
        wrapping_add(round_to_int((m[4] * y + m[5]) * scale), half_subpixel);
  }

  RowSpan span(map, src_width, src_height);
  map.first.resize(dst_height);
  map.end.resize(dst_height);
  map.touching.resize(dst_height);
  for (int y = 0; y < dst_height; y++)
    map.touching[y] = span.find(y, map.first[y], map.end[y]);
  return map;
}

const char *isa_name(Isa isa) {
  switch (isa) {
  case Isa::scalar:
    return "scalar";
  case Isa::sse41:
    return "sse41";
  case Isa::avx2:
    return "avx2";
  case Isa::avx512:
    return "avx512";
  }
  return "?";
}

bool cpu_has(Isa isa) {
#if defined(__x86_64__) && defined(__GNUC__)
  // __builtin_cpu_supports also checks that the system saves the registers.
  switch (isa) {
  case Isa::scalar:
    return true;
  case Isa::sse41:
    return __builtin_cpu_supports("sse4.1");
  case Isa::avx2:
    return __builtin_cpu_supports("avx2");
  case Isa::avx512:
    return __builtin_cpu_supports("avx512f") &&
           __builtin_cpu_supports("avx512bw");
  }
  return false;
#else
  return isa == Isa::scalar;
#endif
}

namespace {

// The padded copy's memory, kept by each thread from one warp to the next:
// fresh memory costs a page fault every 4 KiB, as much as the warp of a small
// picture. A block larger than kKeptScratch stays mapped too, but is handed
// back lazily after its warp (MADV_FREE): until memory runs short its pages
// stay in place, and the next warp writes them without a fault (6000x4000:
// the faults were a third of the warp).
constexpr size_t kKeptScratch = size_t(64) << 20;

#if defined(__unix__) && defined(MADV_FREE)
class Scratch {
public:
  Scratch() = default;
  Scratch(const Scratch &) = delete;
  Scratch &operator=(const Scratch &) = delete;
  ~Scratch() { release(); }

  uint8_t *get(size_t count) {
    if (count > size_) {
      release(); // the old block goes before the new one comes
      void *block = mmap(nullptr, count, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (block == MAP_FAILED)
        throw std::bad_alloc();
      data_ = static_cast<uint8_t *>(block);
      size_ = count;
    }
    return data_;
  }
  // The pages beyond kKeptScratch that the last warp used (`count` bytes
  // from the start) may go back to the system; every warp writes all of the
  // copy before it reads it, so lost pages do no harm. The pages beyond
  // `count` went at an earlier warp: passing them again made each small warp
  // after a large one walk the large one's page tables (0.7 ms at 500x375).
  void trim(size_t count) {
    if (count > kKeptScratch)
      madvise(data_ + kKeptScratch, count - kKeptScratch, MADV_FREE);
  }

private:
  void release() {
    if (data_)
      munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
  }

  uint8_t *data_ = nullptr;
  size_t size_ = 0;
};
#else
class Scratch {
public:
  uint8_t *get(size_t count) {
    if (count > size_) {
      data_.reset(); // the old block goes before the new one comes
      data_.reset(new uint8_t[count]);
      size_ = count;
    }
    return data_.get();
  }
  void trim(size_t) {
    if (size_ > kKeptScratch) {
      data_.reset();
      size_ = 0;
    }
  }

private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
};
#endif

thread_local Scratch scratch;

} // namespace

void warp_lanczos4(const Image &src, const FixedPointMap &map,
                   const Border &border, uint8_t *dst, int dst_width,
                   int dst_height, Isa isa) {
  // Padded rows 0 .. height + 2 * kPad - 2 each start a pair.
  const ptrdiff_t pair_stride = 2 * (ptrdiff_t(src.width) + 2 * kPad);
  const size_t pair_rows = size_t(src.height) + 2 * kPad - 1;
  const size_t row_bytes = size_t(src.width) * src.channels;
  // The border row follows the pairs, in the same block.
  const size_t pair_count = pair_rows * src.channels * pair_stride;
  const size_t scratch_count = pair_count + row_bytes;
  uint8_t *pairs = scratch.get(scratch_count);
  struct Trim {
    size_t count;
    ~Trim() { scratch.trim(count); }
  } trim{scratch_count};
  uint8_t *border_row = reinterpret_cast<uint8_t *>(pairs + pair_count);
  for (size_t i = 0; i < row_bytes; i++)
    border_row[i] = border.value[i % src.channels];

  const Job job{src,
                border,
                dst,
                dst_width,
                dst_height,
                map.row_x.data(),
                map.row_y.data(),
                map.col_x.data(),
                map.col_y.data(),
                map.first.data(),
                map.end.data(),
                map.touching.data(),
                pairs,
                pair_stride,
                border_row};
  switch (isa) {
  case Isa::scalar:
    return run_scalar(job);
#if defined(__x86_64__)
  case Isa::sse41:
    return run_sse41(job);
  case Isa::avx2:
    return run_avx2(job);
  case Isa::avx512:
    return run_avx512(job);
#else
  default:
    return run_scalar(job); // cpu_has() offers no other
#endif
  }
}

} // namespace kw
