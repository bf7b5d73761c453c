// AVX2: each window row pair (16 bytes) is widened to 16 shorts by one
// vpmovzxbw from memory and multiplied with its 16 coefficients, kept in the
// pairs' byte order (byte_order_table), by vpmaddwd (exact in 32 bits); the
// partial sums of one channel of eight pixels are added up into one vector
// (see sum_group). With the reduction by blends and shifts this beat two row
// pairs per load split by mask and shift (500x375 0.086 of OpenCV's time
// against 0.095, 2000x1500 0.089-0.094 against 0.102).
#include "warp/loop.h"
#include "warp/x86.h"

namespace kw {
namespace {

// For channel c of 32 pixels of three interleaved channels, as 256-bit
// vectors whose lanes hold pixels 0 .. 15 and 16 .. 31: in each lane, the
// 16 bytes of channel c of the lane's 48 bytes lie one in each byte position,
// in the part (of three 16-byte parts) where position j - c is 0, 2 or 1
// modulo 3 (blends[c][0] takes part 1's bytes, blends[c][1] part 2's); then
// order[c] puts them in pixel order.
struct alignas(32) Lanes {
  int8_t bytes[32];
};
struct Deinterleave3 {
  Lanes blends[3][2], order[3];
};
constexpr Deinterleave3 deinterleave3() {
  Deinterleave3 table{};
  for (int c = 0; c < 3; c++)
    for (int i = 0; i < 32; i++) {
      const int j = i % 16, r = (j - c + 3) % 3;
      table.blends[c][0].bytes[i] = int8_t(r == 2 ? -1 : 0);
      table.blends[c][1].bytes[i] = int8_t(r == 1 ? -1 : 0);
      table.order[c].bytes[i] = int8_t((3 * j + c) % 16);
    }
  return table;
}

inline __m256i load(const Lanes &lanes) {
  return _mm256_load_si256(reinterpret_cast<const __m256i *>(lanes.bytes));
}

// Part `part` (16 bytes) of pixels 0 .. 15 in the low lane, of pixels 16 ..
// 31 in the high lane.
inline __m256i lanes3(const uint8_t *p, int part) {
  return _mm256_loadu2_m128i(
      reinterpret_cast<const __m128i *>(p + 48 + 16 * part),
      reinterpret_cast<const __m128i *>(p + 16 * part));
}

// Channel c of the 32 pixels whose parts are `parts`, each lane in order.
inline __m256i channel3(const __m256i (&parts)[3], int c) {
  static constexpr Deinterleave3 table = deinterleave3();
  const __m256i mixed = _mm256_blendv_epi8(
      _mm256_blendv_epi8(parts[0], parts[1], load(table.blends[c][0])),
      parts[2], load(table.blends[c][1]));
  return _mm256_shuffle_epi8(mixed, load(table.order[c]));
}

struct Avx2 : X86Kernel {
  // The row-pair interleaving of loop.h, 32 pixels at a time with one and
  // three channels (three: two blends and one shuffle per channel and row
  // in place of X86Kernel's three shuffles and two ors for 16 pixels); the
  // rest by X86Kernel's.
  template <int CN>
  static int interleave(const uint8_t *upper, const uint8_t *lower,
                        uint8_t *const out[CN], int width) {
    int x = 0;
    if constexpr (CN == 1 || CN == 3)
      for (; x + 32 <= width; x += 32) {
        __m256i up[CN], down[CN];
        if constexpr (CN == 1) {
          up[0] =
              _mm256_loadu_si256(reinterpret_cast<const __m256i *>(upper + x));
          down[0] =
              _mm256_loadu_si256(reinterpret_cast<const __m256i *>(lower + x));
        } else {
          const __m256i up_parts[3] = {lanes3(upper + 3 * x, 0),
                                       lanes3(upper + 3 * x, 1),
                                       lanes3(upper + 3 * x, 2)};
          const __m256i down_parts[3] = {lanes3(lower + 3 * x, 0),
                                         lanes3(lower + 3 * x, 1),
                                         lanes3(lower + 3 * x, 2)};
          for (int c = 0; c < 3; c++) {
            up[c] = channel3(up_parts, c);
            down[c] = channel3(down_parts, c);
          }
        }
        for (int c = 0; c < CN; c++) {
          // Lanes: pixels 0 .. 7 and 16 .. 23, then 8 .. 15 and 24 .. 31.
          const __m256i low = _mm256_unpacklo_epi8(up[c], down[c]);
          const __m256i high = _mm256_unpackhi_epi8(up[c], down[c]);
          __m256i *pair = reinterpret_cast<__m256i *>(out[c] + 2 * x);
          _mm256_storeu_si256(pair, _mm256_permute2x128_si256(low, high, 0x20));
          _mm256_storeu_si256(pair + 1,
                              _mm256_permute2x128_si256(low, high, 0x31));
        }
      }
    uint8_t *rest[CN];
    for (int c = 0; c < CN; c++)
      rest[c] = out[c] + 2 * x;
    return x + X86Kernel::interleave<CN>(upper + x * CN, lower + x * CN, rest,
                                         width - x);
  }

  template <int CN>
  static void pixels(const uint8_t *pairs, const int64_t *offset,
                     const int32_t *coef, ptrdiff_t channel_step,
                     ptrdiff_t pair_step, uint8_t *out) {
    auto pixel = [&](int i, __m256i(&sums)[CN]) {
      const __m256i *w =
          reinterpret_cast<const __m256i *>(byte_order_table[coef[i]].w);
      const uint8_t *window = pairs + offset[i];
#pragma GCC unroll 4
      for (int c = 0; c < CN; c++) {
        const uint8_t *p = window + c * channel_step;
        auto product = [&](int k) {
          return _mm256_madd_epi16(
              _mm256_cvtepu8_epi16(_mm_loadu_si128(
                  reinterpret_cast<const __m128i *>(p + k * pair_step))),
              w[k]);
        };
        sums[c] = _mm256_add_epi32(_mm256_add_epi32(product(0), product(1)),
                                   _mm256_add_epi32(product(2), product(3)));
      }
    };
    __m256i totals[CN];
    sum_group<CN>(pixel, totals);
    store8<CN>(totals, out);
  }
};

} // namespace

void run_avx2(const Job &job) {
  run<Avx2>(job);
}

} // namespace kw
