// Colour conversions: bit-exact with OpenCV's.
#include "ivps/color.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "ivps/ivps_testing.h"

namespace softcard {
namespace {

using namespace ivps_testing;

// Both directions are held to a difference of 0 against OpenCV, with even and odd sizes, so a
// change in rounding fails here.
TEST(Colour, ConversionsMatchOpenCv) {
  const cv::Mat bgr = video(64, 48, 1);
  cv::Mat i420;
  cv::cvtColor(bgr, i420, cv::COLOR_BGR2YUV_I420);
  cv::Mat y(48, 64, CV_8UC1), uv(24, 32, CV_8UC2);
  bgr_to_nv12(bgr.data, bgr.step, 64, 48, y.data, y.step, uv.data, uv.step);
  EXPECT_EQ(max_difference(y, i420.rowRange(0, 48).reshape(1, 48)), 0);
  for (int r = 0; r < 24; ++r) {
    for (int c = 0; c < 32; ++c) {
      const cv::Vec3b p = bgr.at<cv::Vec3b>(2 * r, 2 * c);
      // I420 stores whole planes one after another: 3072 luma bytes, 768 of U, then 768 of V. For
      // r = 1, c = 2 the index is 34, so U is at 3106 and V at 3840 + 34 = 3874.
      const int index = r * 32 + c;
      ASSERT_EQ(uv.at<cv::Vec2b>(r, c)[0], i420.data[64 * 48 + index]);
      ASSERT_EQ(uv.at<cv::Vec2b>(r, c)[1], i420.data[64 * 48 + 32 * 24 + index]);
      ASSERT_EQ(u_of_rgb(p[2], p[1], p[0]), i420.data[64 * 48 + index]) << "top-left chroma";
      ASSERT_EQ(v_of_rgb(p[2], p[1], p[0]), i420.data[64 * 48 + 32 * 24 + index]);
    }
  }

  cv::Mat back, odd(47, 63, CV_8UC3);
  cv::cvtColorTwoPlane(y, uv, back, cv::COLOR_YUV2BGR_NV12);
  cv::Mat ours(48, 64, CV_8UC3);
  nv12_to_bgr(y.data, y.step, uv.data, uv.step, 64, 48, ours.data, ours.step);
  EXPECT_EQ(max_difference(ours, back), 0);
  // Odd sizes take the per-pixel path, which must agree with OpenCV on the same pixels.
  nv12_to_bgr(y.data, y.step, uv.data, uv.step, 63, 47, odd.data, odd.step);
  EXPECT_EQ(max_difference(odd, back(cv::Rect(0, 0, 63, 47))), 0);
  cv::Mat y_odd(47, 63, CV_8UC1), uv_odd(24, 32, CV_8UC2);
  // 63x47 still rounds up to 32x24 chroma pairs. The last pair samples column 62 and row 46, both
  // inside the smaller picture, so its chroma must equal that of the even size.
  bgr_to_nv12(bgr.data, bgr.step, 63, 47, y_odd.data, y_odd.step, uv_odd.data, uv_odd.step);
  EXPECT_EQ(max_difference(y_odd, y(cv::Rect(0, 0, 63, 47))), 0);
  EXPECT_EQ(max_difference(uv_odd, uv), 0);
  cv::Mat rgb(48, 64, CV_8UC3);
  nv12_to_bgr(y.data, y.step, uv.data, uv.step, 64, 48, rgb.data, rgb.step, true);
  cv::cvtColor(rgb, rgb, cv::COLOR_RGB2BGR);
  EXPECT_EQ(max_difference(rgb, back), 0);
}

}  // namespace
}  // namespace softcard
