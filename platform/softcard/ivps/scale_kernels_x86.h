// The x86 paths of the scaling kernels (scale_kernels_x86.cpp), for scale_kernels.cpp only.
// Each does the part of a row it has whole registers for and returns how much that was; the
// portable loop does the rest. Callers check that the processor has SSSE3 first.
//
// Stateless apart from shuffle masks made once; any thread.
#pragma once

#if defined(__x86_64__) || defined(__i386__)

#include <cstdint>

namespace softcard::ivps::x86 {

// The horizontal pass of a 3x3 box average from the column sums `c` into the bytes `d`:
// `channels` (1 or 2) interleaved bytes per pixel, `outputs` bytes wanted. Returns the outputs
// written, a multiple of eight.
__attribute__((target("ssse3"))) uint32_t sum_thirds_ssse3(const uint16_t* c, uint8_t* d,
                                                           uint32_t outputs, uint32_t channels);

// Each of `pixels` packed pixels of `s` three times into `d`. Returns the pixels tripled, a
// multiple of 16 that leaves at least four for the portable loop.
__attribute__((target("ssse3"))) uint32_t triple_pixels_ssse3(const uint8_t* s, uint8_t* d,
                                                              uint32_t pixels);

}  // namespace softcard::ivps::x86

#endif
