// The prepared-overlay cache: every new content of an overlay is blended, never a stale one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <opencv2/imgproc.hpp>
#include <string>

#include "ivps/ivps_testing.h"

namespace softcard {
namespace {

using namespace ivps_testing;

// An overlay whose content changes in a few rows is prepared for blending from its previous
// content's unchanged rows. Whatever the sequence of contents, a blend must come out exactly
// as a blend of the same picture upscaled into a new overlay, which is prepared from scratch.
TEST_F(Ivps, BlendsOfChangingOverlaysMatchFreshOnes) {
  const Image video_frame = nv12_of(video(1920, 1080, 31));
  Image out = make(PixelFormat::kNV12, 1920, 1080), want = make(PixelFormat::kNV12, 1920, 1080);
  // The display of AI result n: title bar, counter, boxes moving every third result.
  auto display = [](int n, bool key_background) {
    cv::Mat canvas(360, 640, CV_8UC3, cv::Scalar::all(key_background ? 0 : 40));
    canvas(cv::Rect(0, 0, 640, 29)).setTo(cv::Scalar(34, 24, 18));
    cv::putText(canvas, "AI #" + std::to_string(n), {8, 25}, 0, 0.31, {240, 240, 240}, 1, 16);
    for (int i = 0; i < 3; ++i) {
      const int x = 50 + 150 * i + 7 * (n / 3), y = 100 + 60 * i + 3 * (n / 3);
      cv::rectangle(canvas, {x, y}, {x + 61, y + 41}, {0, 200, 255}, 1);
      cv::putText(canvas, "car #" + std::to_string(i), {x, y - 3}, 0, 0.32, {0, 200, 255}, 1, 16);
    }
    return canvas;
  };
  struct Step {
    int content;      // display number
    int overlay;      // which of the two pooled overlays
    bool blend;       // blended (prepared) after the upload, or skipped
    bool key = true;  // colour key on
  } steps[] = {{0, 0, true},  {1, 1, true},         {2, 0, true},         {3, 1, true},
               {4, 0, false}, {5, 0, true},         {6, 1, true},         {6, 1, true},
               {9, 0, true},  {10, 1, true, false}, {11, 1, true, false}, {12, 0, true},
               {40, 1, true}, {41, 1, true}};
  // The display canvas (three times up), and a mask-like picture six times up.
  for (const cv::Size size : {cv::Size(640, 360), cv::Size(320, 180)}) {
    Image staging = make(PixelFormat::kBGR888, size.width, size.height);
    Image scaled[2] = {make(PixelFormat::kBGR888, 1920, 1080),
                       make(PixelFormat::kBGR888, 1920, 1080)};
    int n = 0;
    for (const Step& step : steps) {
      SCOPED_TRACE(std::to_string(size.width) + " step " + std::to_string(n++));
      cv::Mat canvas;
      cv::resize(display(step.content, step.key), canvas, size, 0, 0, cv::INTER_NEAREST);
      write_plane(*staging, 0, canvas);
      ASSERT_EQ(upscale(*staging, *scaled[step.overlay]), 0);
      if (!step.blend) continue;
      ASSERT_EQ(resize(*video_frame, QzImageAccess::GetQzFrame(*out)), 0);
      ASSERT_EQ(blend(*out, overlay_of(*scaled[step.overlay], 255, step.key)), 0);
      Image fresh = make(PixelFormat::kBGR888, 1920, 1080);
      ASSERT_EQ(upscale(*staging, *fresh), 0);
      ASSERT_EQ(resize(*video_frame, QzImageAccess::GetQzFrame(*want)), 0);
      ASSERT_EQ(blend(*want, overlay_of(*fresh, 255, step.key)), 0);
      EXPECT_EQ(max_difference(luma(*out), luma(*want)), 0);
      EXPECT_EQ(max_difference(chroma(*out), chroma(*want)), 0);
    }
  }
}

TEST_F(Ivps, BlendFollowsEveryNewOverlayContent) {
  const cv::Mat picture = video(1920, 1080, 8);
  Image frame = nv12_of(picture);
  Image out = make(PixelFormat::kNV12, 1920, 1080);
  // Blends the overlay onto a fresh copy of the video and returns the colour at (200, 275).
  auto shown = [&](const QzImage& overlay, uint8_t alpha, bool key) {
    EXPECT_EQ(resize(*frame, QzImageAccess::GetQzFrame(*out)), 0);
    EXPECT_EQ(blend(*out, overlay_of(overlay, alpha, key)), 0);
    return bgr_of(*out).at<cv::Vec3b>(275, 200);
  };
  auto near = [](cv::Vec3b got, cv::Vec3b want) {
    for (int c = 0; c < 3; ++c)
      if (std::abs(got[c] - want[c]) > 4) return false;
    return true;
  };

  cv::Mat canvas = drawing();  // red box around (200, 275)
  Image overlay = packed_of(canvas);
  EXPECT_TRUE(near(shown(*overlay, 255, true), {0, 0, 255}));
  canvas(cv::Rect(100, 200, 200, 150)).setTo(cv::Scalar(255, 0, 0));
  write_plane(*overlay, 0, canvas);  // new content through the runtime's copy
  EXPECT_TRUE(near(shown(*overlay, 255, true), {255, 0, 0}));
  const cv::Vec3b video_there = bgr_of(*frame).at<cv::Vec3b>(275, 200);
  EXPECT_TRUE(near(shown(*overlay, 0, true), video_there)) << "alpha 0 shows the video";

  // The overlay upload path: a small canvas upscaled on the card.
  cv::Mat small(360, 640, CV_8UC3, cv::Scalar::all(0));
  small(cv::Rect(50, 80, 40, 30)).setTo(cv::Scalar(0, 255, 0));
  Image staging = packed_of(small), scaled = make(PixelFormat::kBGR888, 1920, 1080);
  ASSERT_EQ(upscale(*staging, *scaled), 0);
  EXPECT_TRUE(near(shown(*scaled, 255, true), {0, 255, 0}));
  small(cv::Rect(50, 80, 40, 30)).setTo(cv::Scalar(0, 255, 255));
  write_plane(*staging, 0, small);
  EXPECT_TRUE(near(shown(*scaled, 255, true), {0, 255, 0}))
      << "the scaled image still holds the old upscale";
  ASSERT_EQ(upscale(*staging, *scaled), 0);
  EXPECT_TRUE(near(shown(*scaled, 255, true), {0, 255, 255}));
  EXPECT_TRUE(near(bgr_of(*out).at<cv::Vec3b>(600, 1200), bgr_of(*frame).at<cv::Vec3b>(600, 1200)))
      << "keyed background";
  EXPECT_TRUE(near(shown(*scaled, 255, false), {0, 255, 255}));
  const cv::Vec3b black = bgr_of(*out).at<cv::Vec3b>(600, 1200);
  EXPECT_TRUE(near(black, {0, 0, 0})) << "without the key the black canvas covers the video";
  // Written over directly, the upscaled image no longer shows its upscale.
  write_plane(*scaled, 0, cv::Mat(1080, 1920, CV_8UC3, cv::Scalar(255, 0, 255)));
  EXPECT_TRUE(near(shown(*scaled, 255, true), {255, 0, 255}));
}

}  // namespace
}  // namespace softcard
