// Copy records: a repeated copy restores whatever was written into its destination since.
#include <gtest/gtest.h>

#include <functional>
#include <opencv2/imgproc.hpp>

#include "ivps/ivps_testing.h"

namespace softcard {
namespace {

using namespace ivps_testing;

// Something drawn over the whole picture, to blend onto a copy.
cv::Mat drawing_for_copies() {
  cv::Mat canvas(1080, 1920, CV_8UC3, cv::Scalar(0, 0, 0));
  cv::rectangle(canvas, {0, 0}, {1920, 90}, {34, 24, 18}, cv::FILLED);
  cv::putText(canvas, "1  Vehicles", {24, 60}, 0, 1.2, {240, 240, 240}, 3, 16);
  return canvas;
}

// A copy of an unchanged picture into a destination that held an earlier copy rewrites only
// what was written into the destination since; whatever that was, the copy must come out whole.
TEST_F(Ivps, RepeatedCopiesRestoreEverythingWrittenSince) {
  const cv::Mat background = video(1920, 1080, 21);
  const Image tile_video = nv12_of(video(1920, 1080, 22));
  const Image overlay = packed_of(drawing_for_copies());
  struct Case {
    const char* what;
    std::function<void(const QzImage& dst, Image& src)> between;
  } cases[] = {
      {"nothing", [](const QzImage&, Image&) {}},
      {"two tiles",
       [&](const QzImage& dst, Image&) {
         ASSERT_EQ(resize(*tile_video, rectangle(dst, 0, 100, 640, 360)), 0);
         ASSERT_EQ(resize(*tile_video, rectangle(dst, 1280, 640, 640, 360)), 0);
       }},
      {"the same tile twice",
       [&](const QzImage& dst, Image&) {
         for (int i = 0; i < 2; ++i)
           ASSERT_EQ(resize(*tile_video, rectangle(dst, 640, 100, 640, 360)), 0);
       }},
      {"a blend", [&](const QzImage& dst,
                      Image&) { ASSERT_EQ(blend(dst, overlay_of(*overlay, 255, false)), 0); }},
      {"a tile, then a host copy",
       [&](const QzImage& dst, Image&) {
         ASSERT_EQ(resize(*tile_video, rectangle(dst, 0, 100, 640, 360)), 0);
         write_plane(dst, 0, cv::Mat(10, 1920, CV_8UC1, cv::Scalar(7)));
       }},
      {"a tile, then a new source picture",
       [&](const QzImage& dst, Image& src) {
         ASSERT_EQ(resize(*tile_video, rectangle(dst, 0, 100, 640, 360)), 0);
         write_plane(*src, 0, luma(*tile_video));
         write_plane(*src, 1, chroma(*tile_video));
       }},
      {"a tile, then another source",
       [&](const QzImage& dst, Image& src) {
         ASSERT_EQ(resize(*tile_video, rectangle(dst, 0, 100, 640, 360)), 0);
         src = nv12_of(video(1920, 1080, 23));
       }},
      {"a whole copy of another picture",
       [&](const QzImage& dst, Image&) {
         ASSERT_EQ(resize(*tile_video, QzImageAccess::GetQzFrame(dst)), 0);
       }},
  };
  for (const Case& c : cases) {
    Image src = nv12_of(background);
    Image dst = make(PixelFormat::kNV12, 1920, 1080);
    ASSERT_EQ(resize(*src, QzImageAccess::GetQzFrame(*dst)), 0);
    c.between(*dst, src);
    ASSERT_EQ(resize(*src, QzImageAccess::GetQzFrame(*dst)), 0);
    EXPECT_EQ(max_difference(luma(*dst), luma(*src)), 0) << c.what;
    EXPECT_EQ(max_difference(chroma(*dst), chroma(*src)), 0) << c.what;
  }
}

}  // namespace
}  // namespace softcard
