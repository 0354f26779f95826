/*
 * Converts whole pictures between packed 3-byte RGB or BGR and NV12, writing into buffers the
 * caller supplies. Both public functions return at once on an empty picture, send one with an odd
 * side to a per-pixel loop built on the header's fixed-point formulas, and give even sizes to
 * OpenCV. The two routes must agree bit for bit, so a change to the rounding or chroma choice in
 * one has to be matched in the other.
 */
#include "ivps/color.h"

#include <algorithm>
#include <opencv2/imgproc.hpp>

namespace softcard {
namespace {

// Scalar paths for odd sizes, which OpenCV's 4:2:0 conversions refuse.
void bgr_to_nv12_scalar(const uint8_t* bgr, size_t bgr_stride, uint32_t width, uint32_t height,
                        uint8_t* y, size_t y_stride, uint8_t* uv, size_t uv_stride, bool rgb) {
  const int ri = rgb ? 0 : 2, bi = rgb ? 2 : 0;
  for (uint32_t row = 0; row < height; ++row) {
    const uint8_t* in = bgr + row * bgr_stride;
    uint8_t* out = y + row * y_stride;
    for (uint32_t x = 0; x < width; ++x, in += 3) out[x] = y_of_rgb(in[ri], in[1], in[bi]);
  }
  // Stepping by two rounds the chroma size up: a 5x3 picture gets 3 UV pairs in each of 2 rows, so
  // the uv buffer must have room for them.
  for (uint32_t row = 0; row < height; row += 2) {
    const uint8_t* in = bgr + row * bgr_stride;
    uint8_t* out = uv + (row / 2) * uv_stride;
    for (uint32_t x = 0; x < width; x += 2, in += 6) {
      *out++ = u_of_rgb(in[ri], in[1], in[bi]);
      *out++ = v_of_rgb(in[ri], in[1], in[bi]);
    }
  }
}

void nv12_to_bgr_scalar(const uint8_t* y, size_t y_stride, const uint8_t* uv, size_t uv_stride,
                        uint32_t width, uint32_t height, uint8_t* bgr, size_t bgr_stride,
                        bool rgb) {
  const int ri = rgb ? 0 : 2, bi = rgb ? 2 : 0;
  for (uint32_t row = 0; row < height; ++row) {
    const uint8_t* luma = y + row * y_stride;
    const uint8_t* chroma = uv + (row / 2) * uv_stride;
    uint8_t* out = bgr + row * bgr_stride;
    for (uint32_t x = 0; x < width; ++x, out += 3) {
      // Clearing the low bit of x finds the pair shared by two columns: x = 4 and x = 5 both read
      // bytes 4 and 5.
      const uint8_t* c = chroma + (x / 2) * 2;
      rgb_of_yuv(luma[x], c[0], c[1], out + ri, out + 1, out + bi);
    }
  }
}

}  // namespace

void bgr_to_nv12(const uint8_t* bgr, size_t bgr_stride, uint32_t width, uint32_t height, uint8_t* y,
                 size_t y_stride, uint8_t* uv, size_t uv_stride, bool rgb) {
  // Zero passes the even-size test below, and OpenCV raises an error on an empty image.
  if (width == 0 || height == 0) return;
  if (width % 2 != 0 || height % 2 != 0) {
    bgr_to_nv12_scalar(bgr, bgr_stride, width, height, y, y_stride, uv, uv_stride, rgb);
    return;
  }
  // OpenCV's vectorised conversion into a planar buffer, then the chroma planes interleaved.
  const int w = static_cast<int>(width), h = static_cast<int>(height);
  const cv::Mat in(h, w, CV_8UC3, const_cast<uint8_t*>(bgr), bgr_stride);
  // Kept per thread so that same-sized pictures reuse the allocation without locking.
  thread_local cv::Mat i420;
  cv::cvtColor(in, i420, rgb ? cv::COLOR_RGB2YUV_I420 : cv::COLOR_BGR2YUV_I420);
  const uint8_t* planar = i420.ptr<uint8_t>();
  for (int row = 0; row < h; ++row)
    std::copy_n(planar + static_cast<size_t>(row) * w, w, y + row * y_stride);
  // The planes lie back to back without padding: for 4x4, Y fills bytes 0-15, U 16-19 and V 20-23.
  const size_t chroma = static_cast<size_t>(w / 2) * (h / 2);
  const uint8_t* u = planar + static_cast<size_t>(w) * h;
  const uint8_t* v = u + chroma;
  for (int row = 0; row < h / 2; ++row) {
    uint8_t* out = uv + row * uv_stride;
    const uint8_t* ur = u + static_cast<size_t>(row) * (w / 2);
    const uint8_t* vr = v + static_cast<size_t>(row) * (w / 2);
    for (int x = 0; x < w / 2; ++x) {
      out[2 * x] = ur[x];
      out[2 * x + 1] = vr[x];
    }
  }
}

void nv12_to_bgr(const uint8_t* y, size_t y_stride, const uint8_t* uv, size_t uv_stride,
                 uint32_t width, uint32_t height, uint8_t* bgr, size_t bgr_stride, bool rgb) {
  if (width == 0 || height == 0) return;
  if (width % 2 != 0 || height % 2 != 0) {
    nv12_to_bgr_scalar(y, y_stride, uv, uv_stride, width, height, bgr, bgr_stride, rgb);
    return;
  }
  const int w = static_cast<int>(width), h = static_cast<int>(height);
  const cv::Mat luma(h, w, CV_8UC1, const_cast<uint8_t*>(y), y_stride);
  const cv::Mat chroma(h / 2, w / 2, CV_8UC2, const_cast<uint8_t*>(uv), uv_stride);
  // Wraps the caller's buffer with the size and type OpenCV will ask for, so it writes in place; a
  // mismatch would make it allocate elsewhere and leave bgr untouched.
  cv::Mat out(h, w, CV_8UC3, bgr, bgr_stride);
  cv::cvtColorTwoPlane(luma, chroma, out, rgb ? cv::COLOR_YUV2RGB_NV12 : cv::COLOR_YUV2BGR_NV12);
}

}  // namespace softcard
