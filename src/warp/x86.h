// Helpers of the x86 kernels, compiled into each of their translation units
// with that unit's instruction set (internal linkage, as in loop.h).
#pragma once

#include "warp/kernel.h"

#include <cstring>
#include <immintrin.h>

namespace kw {
namespace {

// pshufb masks that gather channel c of 16 pixels of CN interleaved
// channels from the part-th 16 bytes: masks[c][part].
struct Mask {
  alignas(16) int8_t lanes[16];
};
template <int CN> struct SplitMasks { Mask masks[CN][CN]; };
template <int CN> constexpr SplitMasks<CN> split_masks() {
  SplitMasks<CN> table{};
  for (int c = 0; c < CN; c++)
    for (int part = 0; part < CN; part++)
      for (int i = 0; i < 16; i++) {
        const int byte = i * CN + c - 16 * part;
        table.masks[c][part].lanes[i] =
            int8_t(byte >= 0 && byte < 16 ? byte : -128); // -128: zero
      }
  return table;
}

// Channel c of 16 pixels at p.
template <int CN> inline __m128i split(const uint8_t *p, int c) {
  static constexpr SplitMasks<CN> table = split_masks<CN>();
  __m128i channel = _mm_setzero_si128();
  for (int part = 0; part < CN; part++) {
    const __m128i bytes =
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * part));
    const __m128i mask = _mm_load_si128(
        reinterpret_cast<const __m128i *>(table.masks[c][part].lanes));
    channel = _mm_or_si128(channel, _mm_shuffle_epi8(bytes, mask));
  }
  return channel;
}

// What the x86 kernels (see loop.h) share: the end of pixel() and the
// whole of interleave().
struct X86Kernel {
  // Writes one pixel from channel_sums(c), four partial sums of channel c's
  // products (the lanes of an __m128i, split any way), rounded and
  // saturated as descale() does.
  template <int CN, class ChannelSums>
  static void finish(ChannelSums channel_sums, uint8_t *out) {
    __m128i sums[4] = {};
#pragma GCC unroll 4
    for (int c = 0; c < CN; c++)
      sums[c] = channel_sums(c);
    // One total per lane.
    const __m128i totals = _mm_hadd_epi32(_mm_hadd_epi32(sums[0], sums[1]),
                                          _mm_hadd_epi32(sums[2], sums[3]));
    const __m128i rounded = _mm_srai_epi32(
        _mm_add_epi32(totals, _mm_set1_epi32(1 << (kCoefBits - 1))), kCoefBits);
    const __m128i words = _mm_packs_epi32(rounded, rounded);
    const uint32_t bytes = _mm_cvtsi128_si32(_mm_packus_epi16(words, words));
    std::memcpy(out, &bytes, CN);
  }

  // The row-pair interleaving of loop.h, 16 pixels at a time.
  template <int CN>
  static int interleave(const uint8_t *upper, const uint8_t *lower,
                        uint8_t *const out[CN], int width) {
    int x = 0;
    for (; x + 16 <= width; x += 16)
      for (int c = 0; c < CN; c++) {
        const __m128i up = split<CN>(upper + x * CN, c);
        const __m128i down = split<CN>(lower + x * CN, c);
        __m128i *pair = reinterpret_cast<__m128i *>(out[c] + 2 * x);
        _mm_storeu_si128(pair, _mm_unpacklo_epi8(up, down));
        _mm_storeu_si128(pair + 1, _mm_unpackhi_epi8(up, down));
      }
    return x;
  }
};

} // namespace
} // namespace kw
