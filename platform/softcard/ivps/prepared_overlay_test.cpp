// Prepared overlays: the colour key, global alpha, the chroma rule and placement of a blend.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "ivps/color.h"
#include "ivps/ivps_testing.h"

namespace softcard {
namespace {

using namespace ivps_testing;

// Blends a colour-keyed drawing at full alpha and compares both planes before and after, so
// whatever the blend altered shows up as a difference.
TEST_F(Ivps, ColourKeyedPixelsLeaveTheVideoAndDrawnOnesShowTheirColour) {
  const cv::Mat picture = video(1920, 1080, 5), canvas = drawing();
  Image frame = nv12_of(picture), overlay = packed_of(canvas);
  const cv::Mat y_before = luma(*frame), uv_before = chroma(*frame);
  ASSERT_EQ(blend(*frame, overlay_of(*overlay, 255, true)), 0);
  const cv::Mat y_after = luma(*frame), uv_after = chroma(*frame);

  // inRange marks pixels whose three channels all lie in 0..3, the keyed ones. Comparing with 0
  // inverts that, so one channel of 4 is enough to count as drawn.
  cv::Mat drawn;
  cv::inRange(canvas, cv::Scalar::all(0), cv::Scalar::all(3), drawn);
  drawn = drawn == 0;
  // Checked in one direction only: a drawn pixel may happen to have the video's own luma and so
  // look unchanged.
  cv::Mat changed = y_after != y_before;
  EXPECT_EQ(cv::countNonZero(changed & ~drawn), 0) << "keyed pixels keep the video's luma";
  // Chroma: a block with no drawn pixel keeps the video's chroma.
  cv::Mat block_drawn;
  // Halving with INTER_AREA averages each 2x2 block of the 0/255 mask. A single drawn pixel still
  // gives about 64, so 0 means that none of the four is drawn.
  cv::resize(drawn, block_drawn, cv::Size(960, 540), 0, 0, cv::INTER_AREA);
  cv::Mat uv_changed;
  // Adds the U and V flags into one channel, saturating at 255, so a change in either one marks
  // the block.
  cv::transform(uv_after != uv_before, uv_changed, cv::Matx12f(1, 1));
  EXPECT_EQ(cv::countNonZero((uv_changed != 0) & (block_drawn == 0)), 0);

  EXPECT_EQ(y_after.at<uint8_t>(902, 902), y_of_rgb(3, 3, 4)) << "above the key is drawn";
  EXPECT_EQ(y_after.at<uint8_t>(252, 302), y_of_rgb(3, 3, 4));
  const cv::Mat shown = bgr_of(*frame);
  const cv::Mat box = shown(cv::Rect(102, 202, 196, 146));
  // The small tolerance absorbs the rounding of a trip through 8-bit YUV and back.
  EXPECT_LE(max_difference(box, cv::Mat(box.size(), CV_8UC3, cv::Scalar(0, 0, 255))), 3);
}

TEST_F(Ivps, GlobalAlphaMixesVideoAndOverlay) {
  const cv::Mat picture = video(640, 360, 6), canvas = video(640, 360, 7);
  Image frame = nv12_of(picture), overlay = packed_of(canvas);
  const cv::Mat y_video = luma(*frame), uv_video = chroma(*frame);
  ASSERT_EQ(blend(*frame, overlay_of(*overlay, 166, false)), 0);
  const cv::Mat y_out = luma(*frame), uv_out = chroma(*frame);
  // 166 becomes 167, while 255 becomes 256, which leaves nothing of the video.
  const int a = 166 + (166 >> 7);  // 0..255 spread over 0..256
  int wrong = 0;
  for (int y = 0; y < 360; ++y) {
    for (int x = 0; x < 640; ++x) {
      const cv::Vec3b p = canvas.at<cv::Vec3b>(y, x);
      // Adding 128 rounds to nearest: video 100 under overlay 200 gives (100 * 89 + 200 * 167 +
      // 128) >> 8 = 165.
      const int expected =
          (y_video.at<uint8_t>(y, x) * (256 - a) + y_of_rgb(p[2], p[1], p[0]) * a + 128) >> 8;
      wrong += y_out.at<uint8_t>(y, x) != expected;
      // Chroma is compared once per block, at its top-left pixel. With the key off every block is
      // fully drawn, so its U and V must come from that pixel alone, not from an average.
      if (y % 2 || x % 2) continue;
      const cv::Vec2b v = uv_video.at<cv::Vec2b>(y / 2, x / 2),
                      o = uv_out.at<cv::Vec2b>(y / 2, x / 2);
      wrong += o[0] != ((v[0] * (256 - a) + u_of_rgb(p[2], p[1], p[0]) * a + 128) >> 8);
      wrong += o[1] != ((v[1] * (256 - a) + v_of_rgb(p[2], p[1], p[0]) * a + 128) >> 8);
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST_F(Ivps, PartlyDrawnBlocksBlendTheirShare) {
  Image frame = make(PixelFormat::kNV12, 64, 64);
  write_plane(*frame, 0, cv::Mat(64, 64, CV_8UC1, cv::Scalar(128)));
  write_plane(*frame, 1, cv::Mat(32, 32, CV_8UC2, cv::Scalar(128, 128)));
  cv::Mat canvas(64, 64, CV_8UC3, cv::Scalar::all(0));
  canvas.at<cv::Vec3b>(20, 10) = {0, 0, 255};  // one pixel of block (5, 10)
  canvas.at<cv::Vec3b>(40, 30) = {255, 0, 0};  // three pixels of block (15, 20): blue, blue,
  canvas.at<cv::Vec3b>(40, 31) = {255, 0, 0};  // and green, whose mean colour is blended
  canvas.at<cv::Vec3b>(41, 30) = {0, 255, 0};
  Image overlay = packed_of(canvas);
  ASSERT_EQ(blend(*frame, overlay_of(*overlay, 255, true)), 0);
  const cv::Mat y = luma(*frame), uv = chroma(*frame);
  EXPECT_EQ(y.at<uint8_t>(20, 10), y_of_rgb(255, 0, 0));
  EXPECT_EQ(y.at<uint8_t>(20, 11), 128);
  EXPECT_EQ(y.at<uint8_t>(41, 31), 128);
  // Expected chroma at full alpha: one drawn pixel weighs 64 of 256, three weigh 192.
  auto share = [](int video, int overlay, int drawn) {
    const int a = (256 * drawn + 2) / 4;
    return (video * (256 - a) + overlay * a + 128) >> 8;
  };
  // Mat indices are (row, column), so block (5, 10) above is read at (10, 5).
  EXPECT_EQ(uv.at<cv::Vec2b>(10, 5)[0], share(128, u_of_rgb(255, 0, 0), 1));
  EXPECT_EQ(uv.at<cv::Vec2b>(10, 5)[1], share(128, v_of_rgb(255, 0, 0), 1));
  // Two blue pixels and one green average to blue 170, green 85, red 0. The keyed fourth pixel
  // takes no part in the mean.
  EXPECT_EQ(uv.at<cv::Vec2b>(20, 15)[0], share(128, u_of_rgb(0, 85, 170), 3));
  EXPECT_EQ(uv.at<cv::Vec2b>(20, 15)[1], share(128, v_of_rgb(0, 85, 170), 3));
  EXPECT_EQ(uv.at<cv::Vec2b>(10, 6), cv::Vec2b(128, 128));
}

TEST_F(Ivps, OverlaysArePlacedAndClippedToTheFrame) {
  Image frame = make(PixelFormat::kNV12, 640, 360);
  write_plane(*frame, 0, cv::Mat(360, 640, CV_8UC1, cv::Scalar(50)));
  Image overlay = packed_of(cv::Mat(100, 200, CV_8UC3, cv::Scalar(255, 255, 255)));
  QZCL_IVPS_OVERLAY_T d = overlay_of(*overlay, 255, true);
  d.dst_x = 600;
  d.dst_y = 300;
  ASSERT_EQ(blend(*frame, d), 0);
  const cv::Mat y = luma(*frame);
  // From (600, 300) only 40 of the 200 columns and 60 of the 100 rows fit inside the 640x360
  // frame.
  EXPECT_EQ(cv::countNonZero(y == 235), 40 * 60);
  EXPECT_EQ(y.at<uint8_t>(300, 600), 235);
  EXPECT_EQ(y.at<uint8_t>(299, 600), 50);
  d.dst_x = 601;
  EXPECT_EQ(blend(*frame, d), QZCLRT_ERR_BAD_ARGUMENT) << "chroma pairs start on even pixels";
}

}  // namespace
}  // namespace softcard
