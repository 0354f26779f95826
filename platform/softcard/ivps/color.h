// Colour conversions between packed 8-bit RGB/BGR and NV12, BT.601 limited range (Y 16-235).
//
// Bit-exact with OpenCV's 8-bit 4:2:0 conversions (cv::cvtColor COLOR_BGR2YUV_I420 and
// COLOR_YUV2BGR_NV12): a colour drawn on the host with OpenCV comes out of the card, and out of
// any player decoding the card's video, as the same colour. Like OpenCV, the whole-picture
// conversion to 4:2:0 takes each 2x2 block's chroma from its top-left pixel.
//
// Stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace softcard {

// Fixed-point BT.601 coefficients, 20 fractional bits.
namespace bt601 {
constexpr int kShift = 20;
constexpr int kHalf = 1 << (kShift - 1);
constexpr int kRY = 269484, kGY = 528482, kBY = 102760;    // 0.257, 0.504, 0.098
constexpr int kRU = -155188, kGU = -305135, kBU = 460324;  // -0.148, -0.291, 0.439
constexpr int kRV = 460324, kGV = -385875, kBV = -74448;   // 0.439, -0.368, -0.071
constexpr int kY = 1220542;                                // 1.164
constexpr int kUB = 2116026, kUG = -409993;                // 2.018, -0.391
constexpr int kVG = -852492, kVR = 1673527;                // -0.813, 1.596
}  // namespace bt601

inline uint8_t clamp_u8(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

inline uint8_t y_of_rgb(int r, int g, int b) {
  using namespace bt601;
  return static_cast<uint8_t>((kRY * r + kGY * g + kBY * b + kHalf + (16 << kShift)) >> kShift);
}
inline uint8_t u_of_rgb(int r, int g, int b) {
  using namespace bt601;
  return static_cast<uint8_t>((kRU * r + kGU * g + kBU * b + kHalf + (128 << kShift)) >> kShift);
}
inline uint8_t v_of_rgb(int r, int g, int b) {
  using namespace bt601;
  return static_cast<uint8_t>((kRV * r + kGV * g + kBV * b + kHalf + (128 << kShift)) >> kShift);
}

// One pixel back to RGB from its luma and its block's chroma.
inline void rgb_of_yuv(int y, int u, int v, uint8_t* r, uint8_t* g, uint8_t* b) {
  using namespace bt601;
  const int yy = (y > 16 ? y - 16 : 0) * kY + kHalf;
  u -= 128;
  v -= 128;
  *r = clamp_u8((yy + kVR * v) >> kShift);
  *g = clamp_u8((yy + kVG * v + kUG * u) >> kShift);
  *b = clamp_u8((yy + kUB * u) >> kShift);
}

// Packed BGR (or RGB with `rgb`) to NV12. Odd sizes are allowed: the last chroma column or row
// then covers one pixel column or row.
void bgr_to_nv12(const uint8_t* bgr, size_t bgr_stride, uint32_t width, uint32_t height, uint8_t* y,
                 size_t y_stride, uint8_t* uv, size_t uv_stride, bool rgb = false);

// NV12 to packed BGR (or RGB with `rgb`); odd sizes as above.
void nv12_to_bgr(const uint8_t* y, size_t y_stride, const uint8_t* uv, size_t uv_stride,
                 uint32_t width, uint32_t height, uint8_t* bgr, size_t bgr_stride,
                 bool rgb = false);

}  // namespace softcard
