// Test support for the image processor's tests (ivps_test and the tests of its parts): images
// on the card written and read through the runtime's copies, pictures to scale and blend, the
// three functions called as the application calls them, and a fixture with a current context.
//
// Each test's thread uses its own images; the helpers keep no state.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>

#include "qzcl/qzcl_ivps.h"
#include "qzcl/qzcl_rt.h"
#include "qzvsdk/common/image.h"

namespace softcard::ivps_testing {

using qzvsdk::common::ImageAllocationOptions;
using qzvsdk::common::PixelFormat;
using qzvsdk::common::QzImage;
using qzvsdk::common::internal::QzImageAccess;
using Image = std::shared_ptr<QzImage>;

void* card(uint64_t address);

// Copies a host matrix (rows of equal length) into plane `p` of an image, row by row.
void write_plane(const QzImage& image, size_t p, const cv::Mat& m);

// Reads plane `p` of an image back: `rows` rows of `cols` elements of `type`.
cv::Mat read_plane(const QzImage& image, size_t p, int rows, int cols, int type);

Image make(PixelFormat format, int w, int h);
Image nv12_of(const cv::Mat& bgr);
cv::Mat luma(const QzImage& i);
cv::Mat chroma(const QzImage& i);
cv::Mat bgr_of(const QzImage& image);
Image packed_of(const cv::Mat& bgr);

// Smooth random video: plenty of detail, no flat areas.
cv::Mat video(int w, int h, int seed);

QZCL_IVPS_OVERLAY_T overlay_of(const QzImage& o, uint8_t alpha, bool key);
int32_t blend(const QzImage& frame, const QZCL_IVPS_OVERLAY_T& d);
int32_t resize(const QzImage& src, const QZCL_VIDEO_FRAME_T& dst);
int32_t upscale(const QzImage& src, const QzImage& dst);

// The record of the rectangle (x, y, w, h) of an NV12 image, as the application narrows it.
QZCL_VIDEO_FRAME_T rectangle(const QzImage& image, int x, int y, int w, int h);

int max_difference(const cv::Mat& a, const cv::Mat& b);

// A black canvas with a red box, anti-aliased text and a few near-black pixels.
cv::Mat drawing();

class Ivps : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  qzclrtContext context_ = nullptr;
};

}  // namespace softcard::ivps_testing
