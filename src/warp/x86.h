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

// The pshufb mask that turns CN vectors of four bytes (channel c of pixels 0
// .. 3 in bytes 4c .. 4c + 3) into the 4 * CN bytes of the four pixels.
template <int CN> constexpr Mask pixel_order() {
  Mask mask{};
  for (int i = 0; i < 16; i++)
    mask.lanes[i] = int8_t(i < 4 * CN ? i % CN * 4 + i / CN : -128);
  return mask;
}

// Rounds and saturates sums as descale() does.
inline __m128i descale4(__m128i sums) {
  return _mm_srai_epi32(
      _mm_add_epi32(sums, _mm_set1_epi32(1 << (kCoefBits - 1))), kCoefBits);
}

// Four sums of four lanes each into one vector of their totals.
inline __m128i reduce4(__m128i a, __m128i b, __m128i c, __m128i d) {
  return _mm_hadd_epi32(_mm_hadd_epi32(a, b), _mm_hadd_epi32(c, d));
}

// Writes the 4 * CN bytes of four pixels from totals[c], the sums of channel
// c of the four pixels.
template <int CN> inline void store4(const __m128i *totals, uint8_t *out) {
  static constexpr Mask order = pixel_order<CN>();
  __m128i words[2];
  for (int c = 0; c < CN; c += 2)
    words[c / 2] = _mm_packs_epi32(descale4(totals[c]),
                                   descale4(totals[c + 1 < CN ? c + 1 : c]));
  const __m128i bytes =
      _mm_packus_epi16(words[0], CN > 2 ? words[1] : words[0]);
  alignas(16) uint8_t line[16];
  _mm_store_si128(
      reinterpret_cast<__m128i *>(line),
      _mm_shuffle_epi8(bytes, _mm_load_si128(reinterpret_cast<const __m128i *>(
                                  order.lanes))));
  std::memcpy(out, line, 4 * CN);
}

#ifdef __AVX2__
// a and b: two lanes of four partial sums each. In each lane, dwords 0, 1
// the sums of a's dwords 0 + 2 and 1 + 3, dwords 2, 3 those of b's.
inline __m256i merge_halves(__m256i a, __m256i b) {
  return _mm256_add_epi32(_mm256_blend_epi32(a, b, 0xcc),
                          _mm256_alignr_epi8(b, a, 8));
}

// a and b from merge_halves: in each lane, the sums of a's dwords 0 + 1, of
// b's 0 + 1, of a's 2 + 3 and of b's 2 + 3.
inline __m256i merge_pairs(__m256i a, __m256i b) {
  return _mm256_add_epi32(
      _mm256_blend_epi32(a, b, 0xaa),
      _mm256_or_si256(_mm256_srli_epi64(a, 32), _mm256_slli_epi64(b, 32)));
}

// totals[c] = the sums of channel c of kGroup pixels, in pixel order, from
// pixel(i, sums), which sets sums[c] to eight partial sums of pixel i's
// channel c. The partial sums are merged pairwise as they come, mostly by
// blends and shifts (vphaddd queues twice for the shuffle unit), so few
// vectors are live at a time.
template <int CN, class Pixel>
inline void sum_group(Pixel pixel, __m256i (&totals)[CN]) {
  static_assert(kGroup == 8, "two halves of four pixels");
  __m256i half[2][CN];
#pragma GCC unroll 2
  for (int h = 0; h < 2; h++) {
    __m256i s0[CN], s1[CN], s2[CN], s3[CN], even[CN];
    pixel(4 * h, s0);
    pixel(4 * h + 2, s2);
    for (int c = 0; c < CN; c++)
      even[c] = merge_halves(s0[c], s2[c]);
    pixel(4 * h + 1, s1);
    pixel(4 * h + 3, s3);
    for (int c = 0; c < CN; c++)
      half[h][c] = merge_pairs(even[c], merge_halves(s1[c], s3[c]));
  }
  // half[h][c]: pixels 4h .. 4h + 3 in each 128-bit lane, partly summed.
  for (int c = 0; c < CN; c++)
    totals[c] = _mm256_add_epi32(
        _mm256_blend_epi32(half[0][c], half[1][c], 0xf0),
        _mm256_permute2x128_si256(half[0][c], half[1][c], 0x21));
}

// Writes the kGroup * CN bytes of kGroup pixels from totals[c], the sums of
// channel c of the pixels.
template <int CN> inline void store8(const __m256i *totals, uint8_t *out) {
  static constexpr Mask order = pixel_order<CN>();
  const __m256i half = _mm256_set1_epi32(1 << (kCoefBits - 1));
  __m256i scaled[4];
  for (int c = 0; c < CN; c++)
    scaled[c] = _mm256_srai_epi32(_mm256_add_epi32(totals[c], half), kCoefBits);
  const __m256i words01 =
      _mm256_packs_epi32(scaled[0], CN > 1 ? scaled[1] : scaled[0]);
  const __m256i words23 =
      CN > 2 ? _mm256_packs_epi32(scaled[2], CN > 3 ? scaled[3] : scaled[2])
             : words01;
  // Each 128-bit lane: four pixels (0 .. 3, then 4 .. 7) as store4 has them.
  const __m256i bytes =
      _mm256_shuffle_epi8(_mm256_packus_epi16(words01, words23),
                          _mm256_broadcastsi128_si256(_mm_load_si128(
                              reinterpret_cast<const __m128i *>(order.lanes))));
  // The lanes' 4 * CN bytes side by side.
  const __m256i packed =
      CN == 4   ? bytes
      : CN == 3 ? _mm256_permutevar8x32_epi32(
                      bytes, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7))
                : _mm256_permutevar8x32_epi32(
                      bytes, _mm256_setr_epi32(0, 4, 1, 2, 3, 5, 6, 7));
  // Stored straight from the register: through a buffer in memory, the
  // narrower loads of the copy waited for the wide store to retire.
  const __m128i low = _mm256_castsi256_si128(packed);
  if (CN == 4) {
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), packed);
  } else if (CN == 3) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), low);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(out + 16),
                     _mm256_extracti128_si256(packed, 1));
  } else {
    _mm_storel_epi64(reinterpret_cast<__m128i *>(out), low);
  }
}
#endif

// What the x86 kernels (see loop.h) share: interleave().
struct X86Kernel {
  // The row-pair interleaving of loop.h, 16 pixels at a time.
  template <int CN>
  static int interleave(const uint8_t *upper, const uint8_t *lower,
                        uint8_t *const out[CN], int width) {
    int x = 0;
    for (; x + 16 <= width; x += 16)
      for (int c = 0; c < CN; c++) {
        const __m128i up = split<CN>(upper + x * CN, c);
        const __m128i down = split<CN>(lower + x * CN, c);
        const __m128i first = _mm_unpacklo_epi8(up, down);
        const __m128i second = _mm_unpackhi_epi8(up, down);
        __m128i *pair = reinterpret_cast<__m128i *>(out[c] + 2 * x);
        _mm_storeu_si128(pair, first);
        _mm_storeu_si128(pair + 1, second);
      }
    return x;
  }
};

} // namespace
} // namespace kw
