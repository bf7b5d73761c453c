// AVX-512 (F and BW): the four row pairs of a window (16 bytes each) fill one
// vector; as 16-bit lanes, masked they are the upper rows' pixels and shifted
// the lower rows', each multiplied with their rows' coefficients by vpmaddwd
// (exact in 32 bits). The sixteen partial sums of each of eight pixels are
// then added up by merging vectors pairwise (reduce_group), mostly with blends
// and shifts, which do not queue for the shuffle unit as vphaddd does.
#include "warp/loop.h"
#include "warp/x86.h"

namespace kw {
namespace {

// a and b: four lanes of four partial sums each. In each lane, dwords 0, 1
// the sums of a's dwords 0 + 2 and 1 + 3, dwords 2, 3 those of b's.
inline __m512i merge_halves(__m512i a, __m512i b) {
  return _mm512_add_epi32(_mm512_mask_blend_epi32(0xcccc, a, b),
                          _mm512_alignr_epi8(b, a, 8));
}

// a and b from merge_halves: in each lane, the sums of a's dwords 0 + 1, of
// b's 0 + 1, of a's 2 + 3 and of b's 2 + 3.
inline __m512i merge_pairs(__m512i a, __m512i b) {
  return _mm512_add_epi32(
      _mm512_mask_blend_epi32(0xaaaa, a, b),
      _mm512_or_si512(_mm512_srli_epi64(a, 32), _mm512_slli_epi64(b, 32)));
}

// Lanes 0 .. 3 of sums[i] (i < 8): partial sums of pixel i. The totals, in
// pixel order.
inline __m256i reduce_group(const __m512i (&sums)[kGroup]) {
  __m512i quads[2];
  for (int h = 0; h < 2; h++) {
    const __m512i *s = sums + 4 * h;
    quads[h] = merge_pairs(merge_halves(s[0], s[2]), merge_halves(s[1], s[3]));
  }
  // Lanes 0, 1: pixels 0 .. 3 over row pairs 0 + 2 and 1 + 3; lanes 2, 3:
  // pixels 4 .. 7 likewise. Reordered to lanes 0, 2, 1, 3, the halves add up
  // to the totals.
  const __m512i lanes = _mm512_add_epi32(
      _mm512_mask_blend_epi64(0xf0, quads[0], quads[1]),
      _mm512_shuffle_i64x2(quads[0], quads[1], _MM_SHUFFLE(1, 0, 3, 2)));
  const __m512i halves =
      _mm512_shuffle_i64x2(lanes, lanes, _MM_SHUFFLE(3, 1, 2, 0));
  return _mm256_add_epi32(_mm512_castsi512_si256(halves),
                          _mm512_extracti64x4_epi64(halves, 1));
}

struct Avx512 : X86Kernel {
  template <int CN>
  static void pixels(const uint8_t *pairs, const int64_t *offset,
                     const int32_t *coef, ptrdiff_t channel_step,
                     ptrdiff_t pair_step, uint8_t *out) {
    __m512i sums[CN][kGroup];
#pragma GCC unroll 8
    for (int i = 0; i < kGroup; i++) {
      // The even rows, then the odd rows (window_index).
      const __m512i *w =
          reinterpret_cast<const __m512i *>(coefficient_table[coef[i]].w);
      const uint8_t *window = pairs + offset[i];
#pragma GCC unroll 4
      for (int c = 0; c < CN; c++) {
        const uint8_t *p = window + c * channel_step;
        auto pair = [&](int k) {
          return _mm_loadu_si128(
              reinterpret_cast<const __m128i *>(p + k * pair_step));
        };
        // Row pair k in lane k. Inserts from memory: masked broadcasts into
        // the lanes chain each load to the last and were slower (2000x1500:
        // 0.131 of OpenCV's time against 0.101).
        const __m256i low = _mm256_inserti128_si256(
            _mm256_castsi128_si256(pair(0)), pair(1), 1);
        const __m256i high = _mm256_inserti128_si256(
            _mm256_castsi128_si256(pair(2)), pair(3), 1);
        const __m512i bytes =
            _mm512_inserti64x4(_mm512_castsi256_si512(low), high, 1);
        const __m512i upper = _mm512_and_si512(bytes, _mm512_set1_epi16(0xff));
        const __m512i lower = _mm512_srli_epi16(bytes, 8);
        sums[c][i] = _mm512_add_epi32(_mm512_madd_epi16(upper, w[0]),
                                      _mm512_madd_epi16(lower, w[1]));
      }
    }
    __m256i totals[CN];
    for (int c = 0; c < CN; c++)
      totals[c] = reduce_group(sums[c]);
    store8<CN>(totals, out);
  }
};

} // namespace

void run_avx512(const Job &job) {
  run<Avx512>(job);
}

} // namespace kw
