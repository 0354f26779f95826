// Frame views: records and descriptors that do not resolve give error results.
#include <gtest/gtest.h>

#include "ivps/ivps_testing.h"

namespace softcard {
namespace {

using namespace ivps_testing;

// Each record starts from a valid 1920x1080 frame and breaks one thing, so a failure points at one
// check.
TEST_F(Ivps, RecordsThatDoNotResolveFail) {
  Image src = nv12_of(video(640, 360, 3));
  Image dst = make(PixelFormat::kNV12, 1920, 1080);
  const QZCL_VIDEO_FRAME_T whole = QzImageAccess::GetQzFrame(*dst);
  QZCL_VIDEO_FRAME_T unknown = whole, narrow = whole, packed = whole;
  unknown.phys_addr[0] = 0x1000;
  // 1000 bytes cannot hold a row of 1920 luma pixels.
  narrow.stride[0] = 1000;
  packed.format = 3;
  Image gone = make(PixelFormat::kNV12, 1920, 1080);
  const QZCL_VIDEO_FRAME_T freed = QzImageAccess::GetQzFrame(*gone);
  // The record was taken before the release, so it still carries the addresses of memory that is
  // gone.
  gone.reset();
  struct Case {
    const char* what;
    QZCL_VIDEO_FRAME_T record;
  } cases[] = {
      {"unknown address", unknown},
      {"stride shorter than the width", narrow},
      {"not NV12", packed},
      {"freed image", freed},
      {"rectangle running past the image", rectangle(*dst, 0, 1000, 640, 360)},
  };
  for (const Case& c : cases) EXPECT_NE(resize(*src, c.record), 0) << c.what;
  EXPECT_NE(QZCL_IVPS_CropResizeVpp(nullptr, &whole, nullptr), 0);
}

TEST_F(Ivps, BlendRefusesOverlaysAndFramesThatDoNotResolve) {
  Image frame = nv12_of(video(640, 360, 9));
  Image overlay = packed_of(cv::Mat(360, 640, CV_8UC3, cv::Scalar(0, 0, 255)));
  const cv::Mat before = luma(*frame);
  // The copies are made while `unknown` is still valid; its address is broken afterwards, so the
  // others fail for their own reason.
  QZCL_IVPS_OVERLAY_T unknown = overlay_of(*overlay, 255, true), tall = unknown, narrow = unknown,
                      nv12 = unknown;
  unknown.phys_addr = 0x5000;
  // One row more than the 360 the overlay holds, so the address resolves but the extent does not.
  tall.height = 361;
  narrow.stride = 100;
  nv12.format = 1;
  for (const auto& d : {unknown, tall, narrow, nv12}) EXPECT_NE(blend(*frame, d), 0);
  // A refused blend must leave the luma untouched.
  EXPECT_EQ(max_difference(luma(*frame), before), 0);

  Image gone = make(PixelFormat::kNV12, 640, 360);
  const QZCL_VIDEO_FRAME_T freed = QzImageAccess::GetQzFrame(*gone);
  gone.reset();
  const QZCL_IVPS_OVERLAY_T d = overlay_of(*overlay, 255, true);
  // The record is passed directly because the image behind it no longer exists.
  EXPECT_NE(QZCL_IVPS_AlphaBlendingV3Vgp(&freed, &d, &freed), 0);
}

}  // namespace
}  // namespace softcard
