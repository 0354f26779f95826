// Provenances: upscales that skip unchanged rows, and blends prepared from an upscale's source.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "ivps/ivps_testing.h"

namespace softcard {
namespace {

using namespace ivps_testing;

// Upscales into an image that holds an earlier upscale skip the rows whose source row is the
// same; the result must still be the whole new picture, whatever changed in between.
TEST_F(Ivps, RepeatedUpscalesFollowEveryChangedRow) {
  cv::Mat small(360, 640, CV_8UC3, cv::Scalar::all(0));
  small(cv::Rect(0, 0, 640, 30)).setTo(cv::Scalar(34, 24, 18));
  cv::putText(small, "AI #1", {8, 25}, 0, 0.4, {240, 240, 240}, 1, 16);
  Image staging = packed_of(small), scaled = make(PixelFormat::kBGR888, 1920, 1080);
  auto expect_upscale_of = [&](const cv::Mat& picture, const char* what) {
    ASSERT_EQ(upscale(*staging, *scaled), 0);
    cv::Mat want;
    cv::resize(picture, want, cv::Size(1920, 1080), 0, 0, cv::INTER_NEAREST);
    EXPECT_EQ(max_difference(read_plane(*scaled, 0, 1080, 1920, CV_8UC3), want), 0) << what;
  };
  expect_upscale_of(small, "first");
  expect_upscale_of(small, "unchanged");
  cv::putText(small, "AI #2", {8, 25}, 0, 0.4, {240, 240, 240}, 1, 16);
  small(cv::Rect(300, 200, 40, 30)).setTo(cv::Scalar(0, 200, 255));
  write_plane(*staging, 0, small);
  expect_upscale_of(small, "a few rows changed");
  write_plane(*scaled, 0, cv::Mat(20, 1920 * 3, CV_8UC1, cv::Scalar(99)));
  expect_upscale_of(small, "the destination was written in between");
  small.setTo(cv::Scalar::all(0));
  write_plane(*staging, 0, small);
  expect_upscale_of(small, "everything changed");
  // Another size of source into the same destination.
  cv::Mat mask(240, 320, CV_8UC3, cv::Scalar::all(0));
  mask(cv::Rect(100, 100, 50, 50)).setTo(cv::Scalar(10, 200, 10));
  staging = packed_of(mask);
  expect_upscale_of(mask, "a source of another size");
  // Single pixels changed at the ends of rows and far apart in a row, at both scales: an
  // upscale rewrites only the parts of rows that changed.
  mask.at<cv::Vec3b>(7, 0) = {1, 2, 3};
  mask.at<cv::Vec3b>(8, 319) = {4, 5, 6};
  mask.at<cv::Vec3b>(9, 0) = mask.at<cv::Vec3b>(9, 319) = {7, 8, 9};
  write_plane(*staging, 0, mask);
  expect_upscale_of(mask, "the first and last pixels of rows changed");
  staging = packed_of(small);
  expect_upscale_of(small, "the canvas again");
  small.at<cv::Vec3b>(100, 639) = {200, 100, 50};
  small.at<cv::Vec3b>(101, 0) = {50, 100, 200};
  small.at<cv::Vec3b>(102, 5) = small.at<cv::Vec3b>(102, 600) = {9, 9, 9};
  write_plane(*staging, 0, small);
  expect_upscale_of(small, "the canvas's first and last pixels of rows changed");
}

// The blend of an upscaled overlay is prepared from the small source the upscale read; it must
// give exactly what the same pixels give when written to the card directly.
TEST_F(Ivps, UpscaledOverlaysBlendLikeTheSamePixelsWrittenDirectly) {
  struct Case {
    int w, h;
    uint8_t alpha;
    bool key;
  } cases[] = {{640, 360, 255, true},
               {640, 360, 115, true},
               {518, 291, 166, false},
               {518, 291, 200, true},
               {213, 120, 255, true}};
  for (const Case& c : cases) {
    cv::Mat small(c.h, c.w, CV_8UC3, cv::Scalar::all(0));
    small(cv::Rect(0, 0, c.w, c.h / 12)).setTo(cv::Scalar(18, 24, 34));  // title bar
    cv::putText(small, "AI #12 | objects 3", {8, c.h / 2}, 0, 0.5, {12, 12, 12}, 3, 16);
    cv::putText(small, "AI #12 | objects 3", {8, c.h / 2}, 0, 0.5, {60, 200, 240}, 1, 16);
    cv::rectangle(small, {c.w / 3, c.h / 3}, {c.w / 2, c.h - 5}, {255, 0, 128}, 1, 8);
    cv::circle(small, {c.w - 30, c.h - 30}, 20, {0, 180, 0}, -1, 16);
    Image staging = packed_of(small), scaled = make(PixelFormat::kBGR888, 1920, 1080);
    ASSERT_EQ(upscale(*staging, *scaled), 0);
    Image direct = packed_of(read_plane(*scaled, 0, 1080, 1920, CV_8UC3));

    const cv::Mat picture = video(1920, 1080, 12);
    Image a = nv12_of(picture), b = nv12_of(picture);
    ASSERT_EQ(blend(*a, overlay_of(*scaled, c.alpha, c.key)), 0);
    ASSERT_EQ(blend(*b, overlay_of(*direct, c.alpha, c.key)), 0);
    EXPECT_EQ(max_difference(luma(*a), luma(*b)), 0) << c.w << "x" << c.h;
    EXPECT_EQ(max_difference(chroma(*a), chroma(*b)), 0) << c.w << "x" << c.h;
  }
}

}  // namespace
}  // namespace softcard
