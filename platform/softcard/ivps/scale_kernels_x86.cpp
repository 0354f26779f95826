// The x86 paths of the scaling kernels, beside the portable ones in scale_kernels.cpp: the
// compiler vectorises the portable loops except where bytes move in threes (every third column
// sum, every pixel three times), which byte shuffles do sixteen at a time.
#if defined(__x86_64__) || defined(__i386__)

#include "ivps/scale_kernels_x86.h"

#include <tmmintrin.h>

namespace softcard::ivps::x86 {
namespace {

// The horizontal pass of a 3x3 box average (a 1080p frame into its 640x360 overview tile)
// with byte shuffles: eight outputs from 24 column sums at once, where the compiler can only
// gather the sums of every third column one by one. `channels` (1 or 2) interleaved bytes per
// pixel; the sums are at most 9 x 255, and ((sum + 4) x 7282) >> 16 rounds sum / 9 exactly as
// the 24-bit reciprocal of the plain loop does.
struct ThirdsMasks {
  __m128i pick[3][3];  // [term][register]: the term-th sum of each output, from that register
};

ThirdsMasks thirds_masks(uint32_t channels) {
  ThirdsMasks masks;
  for (uint32_t term = 0; term < 3; ++term) {
    for (uint32_t reg = 0; reg < 3; ++reg) {
      alignas(16) uint8_t bytes[16];
      for (uint32_t lane = 0; lane < 8; ++lane) {
        // Output `lane` of a group sums its pixel's channel over three neighbouring pixels.
        const uint32_t pixel = lane / channels, channel = lane % channels;
        const uint32_t index = (3 * pixel + term) * channels + channel;
        const bool here = index / 8 == reg;
        bytes[2 * lane] = here ? static_cast<uint8_t>(2 * (index % 8)) : 0x80;
        bytes[2 * lane + 1] = here ? static_cast<uint8_t>(2 * (index % 8) + 1) : 0x80;
      }
      masks.pick[term][reg] = _mm_load_si128(reinterpret_cast<const __m128i*>(bytes));
    }
  }
  return masks;
}

// Each packed pixel three times (the display canvas onto a 1920-wide overlay row) with byte
// shuffles: 16 source pixels make nine output registers, each shuffled from the 16 source
// bytes at its own start.
struct TripleMasks {
  __m128i pick[9];
  uint32_t start[9];  // first source byte each output register reads
};

TripleMasks triple_masks() {
  TripleMasks masks;
  for (uint32_t reg = 0; reg < 9; ++reg) {
    // Output byte o shows channel o % 3 of source pixel o / 9.
    masks.start[reg] = 3 * (16 * reg / 9);
    alignas(16) uint8_t bytes[16];
    for (uint32_t lane = 0; lane < 16; ++lane) {
      const uint32_t o = 16 * reg + lane;
      bytes[lane] = static_cast<uint8_t>(3 * (o / 9) + o % 3 - masks.start[reg]);
    }
    masks.pick[reg] = _mm_load_si128(reinterpret_cast<const __m128i*>(bytes));
  }
  return masks;
}

}  // namespace

__attribute__((target("ssse3"))) uint32_t sum_thirds_ssse3(const uint16_t* c, uint8_t* d,
                                                           uint32_t outputs, uint32_t channels) {
  static const ThirdsMasks one = thirds_masks(1), two = thirds_masks(2);
  const ThirdsMasks& m = channels == 1 ? one : two;
  const __m128i four = _mm_set1_epi16(4), ninth = _mm_set1_epi16(7282);
  uint32_t x = 0;
  for (; x + 8 <= outputs; x += 8) {
    const uint16_t* in = c + 3 * x;
    const __m128i r[3] = {_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)),
                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 8)),
                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16))};
    __m128i sum = four;
    for (int term = 0; term < 3; ++term) {
      const __m128i part = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(r[0], m.pick[term][0]),
                                                     _mm_shuffle_epi8(r[1], m.pick[term][1])),
                                        _mm_shuffle_epi8(r[2], m.pick[term][2]));
      sum = _mm_add_epi16(sum, part);
    }
    const __m128i mean = _mm_mulhi_epu16(sum, ninth);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d + x), _mm_packus_epi16(mean, mean));
  }
  return x;  // outputs written
}

// Pixels tripled, a multiple of 16; the last register of a group reads ten bytes past it, so
// at least four source pixels are left for the plain loop.
__attribute__((target("ssse3"))) uint32_t triple_pixels_ssse3(const uint8_t* s, uint8_t* d,
                                                              uint32_t pixels) {
  static const TripleMasks m = triple_masks();
  uint32_t x = 0;
  for (; x + 20 <= pixels; x += 16, s += 48, d += 144) {
    for (uint32_t reg = 0; reg < 9; ++reg) {
      const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + m.start[reg]));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16 * reg), _mm_shuffle_epi8(in, m.pick[reg]));
    }
  }
  return x;
}

}  // namespace softcard::ivps::x86

#endif
