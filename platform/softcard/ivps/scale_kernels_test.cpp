// Scaling kernels: copies, NV12 scaling into (a rectangle of) a frame, nearest-neighbour upscaling.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "ivps/ivps_testing.h"
#include "ivps/provenance.h"
#include "memory/card_memory.h"

namespace softcard {
namespace {

using namespace ivps_testing;

TEST_F(Ivps, SameSizeResizeIsAnExactCopy) {
  cv::Mat y(1080, 1920, CV_8UC1), uv(540, 960, CV_8UC2);
  cv::randu(y, 0, 256);
  cv::randu(uv, 0, 256);
  Image src = make(PixelFormat::kNV12, 1920, 1080), dst = make(PixelFormat::kNV12, 1920, 1080);
  write_plane(*src, 0, y);
  write_plane(*src, 1, uv);
  ASSERT_EQ(resize(*src, QzImageAccess::GetQzFrame(*dst)), 0);
  EXPECT_EQ(max_difference(luma(*dst), y), 0);
  EXPECT_EQ(max_difference(chroma(*dst), uv), 0);
}

TEST_F(Ivps, ScalesIntoARectangleOfALargerImageOnly) {
  // Four coloured quadrants, so that the scaled picture's placement shows.
  cv::Mat picture(1080, 1920, CV_8UC3);
  const cv::Scalar colours[4] = {{0, 0, 200}, {0, 200, 0}, {200, 0, 0}, {200, 200, 200}};
  for (int q = 0; q < 4; ++q)
    picture(cv::Rect((q % 2) * 960, (q / 2) * 540, 960, 540)).setTo(colours[q]);
  Image src = nv12_of(picture);
  Image mosaic = nv12_of(cv::Mat(1080, 1920, CV_8UC3, cv::Scalar(30, 60, 90)));
  const cv::Mat y_before = luma(*mosaic), uv_before = chroma(*mosaic);

  const QZCL_VIDEO_FRAME_T tile = rectangle(*mosaic, 640, 640, 640, 360);
  EXPECT_EQ(tile.phys_addr[0], mosaic->physical_address(0) + 640 + 640 * 1920);
  EXPECT_EQ(tile.phys_addr[1], mosaic->physical_address(1) + 640 + 320 * 1920);
  EXPECT_EQ(tile.frame_size, 1036800u);
  ASSERT_EQ(resize(*src, tile), 0);

  const cv::Rect inside(640, 640, 640, 360), inside_uv(320, 320, 320, 180);
  cv::Mat y_after = luma(*mosaic), uv_after = chroma(*mosaic);
  cv::Mat y_outside = y_after.clone(), uv_outside = uv_after.clone();
  y_before(inside).copyTo(y_outside(inside));
  uv_before(inside_uv).copyTo(uv_outside(inside_uv));
  EXPECT_EQ(max_difference(y_outside, y_before), 0) << "only the rectangle changes";
  EXPECT_EQ(max_difference(uv_outside, uv_before), 0);

  const cv::Mat shown = bgr_of(*mosaic)(inside);
  for (int q = 0; q < 4; ++q) {
    const cv::Point centre((q % 2) * 320 + 160, (q / 2) * 180 + 90);
    const cv::Vec3b got = shown.at<cv::Vec3b>(centre);
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(got[c], colours[q][c], 4) << "quadrant " << q << " channel " << c;
  }
}

TEST_F(Ivps, ShrinkingAveragesLikeAreaInterpolation) {
  struct Case {
    int w, h;
  } cases[] = {{640, 360}, {960, 540}, {1280, 720}, {384, 216}};
  const cv::Mat picture = video(1920, 1080, 13);
  Image src = nv12_of(picture);
  cv::Mat y_float, uv_float;
  luma(*src).convertTo(y_float, CV_32F);
  chroma(*src).convertTo(uv_float, CV_32F);
  for (const Case& c : cases) {
    Image dst = make(PixelFormat::kNV12, c.w, c.h);
    ASSERT_EQ(resize(*src, QzImageAccess::GetQzFrame(*dst)), 0);
    // Reference: exact area means (in floating point), so rounding alone may differ.
    cv::Mat y_area, uv_area;
    cv::resize(y_float, y_area, cv::Size(c.w, c.h), 0, 0, cv::INTER_AREA);
    cv::resize(uv_float, uv_area, cv::Size(c.w / 2, c.h / 2), 0, 0, cv::INTER_AREA);
    y_area.convertTo(y_area, CV_8U);
    uv_area.convertTo(uv_area, CV_8U);
    EXPECT_LE(max_difference(luma(*dst), y_area), 1) << c.w << "x" << c.h;
    EXPECT_LE(max_difference(chroma(*dst), uv_area), 1) << c.w << "x" << c.h;
  }
  // An overview tile (a third each way) is the rounded mean of each 3x3 block, exactly, on
  // every pixel: the fast path for this factor and the plain one must agree.
  const cv::Mat y = luma(*src), uv = chroma(*src);
  Image tile = make(PixelFormat::kNV12, 640, 360);
  ASSERT_EQ(resize(*src, QzImageAccess::GetQzFrame(*tile)), 0);
  // Byte `b` of output row `row` of a plane with `channels` interleaved bytes per pixel.
  auto block_mean = [](const cv::Mat& plane, int channels, int row, int b) {
    const int pixel = b / channels, channel = b % channels;
    int sum = 0;
    for (int r = 0; r < 3; ++r)
      for (int k = 0; k < 3; ++k)
        sum += plane.ptr(3 * row + r)[(3 * pixel + k) * channels + channel];
    return (2 * sum + 9) / 18;
  };
  const cv::Mat y_tile = luma(*tile), uv_tile = chroma(*tile);
  int wrong = 0;
  for (int r = 0; r < 360; ++r)
    for (int b = 0; b < 640; ++b) wrong += y_tile.ptr(r)[b] != block_mean(y, 1, r, b);
  for (int r = 0; r < 180; ++r)
    for (int b = 0; b < 640; ++b) wrong += uv_tile.ptr(r)[b] != block_mean(uv, 2, r, b);
  EXPECT_EQ(wrong, 0);
}

TEST_F(Ivps, UpscaleReplicatesSourcePixels) {
  struct Case {
    int w, h;
  } cases[] = {{640, 360}, {518, 291}, {1920, 1080}};
  for (const Case& c : cases) {
    const cv::Mat picture = video(c.w, c.h, 4);
    Image staging = packed_of(picture), scaled = make(PixelFormat::kBGR888, 1920, 1080);
    ASSERT_EQ(upscale(*staging, *scaled), 0);
    const cv::Mat out = read_plane(*scaled, 0, 1080, 1920, CV_8UC3);
    int wrong = 0;
    for (int y = 0; y < 1080; ++y)
      for (int x = 0; x < 1920; ++x)
        wrong += out.at<cv::Vec3b>(y, x) != picture.at<cv::Vec3b>(y * c.h / 1080, x * c.w / 1920);
    EXPECT_EQ(wrong, 0) << c.w << "x" << c.h;
  }
  Image rgb = make(PixelFormat::kRGB888, 640, 360), bgr = make(PixelFormat::kBGR888, 1920, 1080);
  EXPECT_EQ(upscale(*rgb, *bgr), QZCLRT_ERR_BAD_ARGUMENT) << "no silent channel swap";
}

// Pages of `image`'s plane 0 from row `first` up to row `last` that are resident in memory.
size_t resident_pages(const QzImage& image, int first, int last) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const uint8_t* base = CardMemory::instance().resolve(image.physical_address(0), 1);
  const auto from = reinterpret_cast<uintptr_t>(base + first * image.stride(0)) & ~(page - 1);
  const auto to = reinterpret_cast<uintptr_t>(base + last * image.stride(0));
  std::vector<unsigned char> in((to - from + page - 1) / page);
  if (mincore(reinterpret_cast<void*>(from), to - from, in.data()) != 0) return SIZE_MAX;
  size_t count = 0;
  for (unsigned char c : in) count += c & 1;
  return count;
}

// The black rows of an upscaled overlay take no memory: their pages go back to the system (and
// read as the black they held), and come back when a later picture draws on those rows.
// Residency is looked at before the rows are read back: reading maps the shared zero page.
TEST_F(Ivps, UpscaleGivesBackThePagesOfBlackRows) {
  cv::Mat small(360, 640, CV_8UC3, cv::Scalar::all(0));
  small(cv::Rect(0, 0, 640, 30)).setTo(cv::Scalar(34, 24, 18));  // title bar: rows 0-89
  Image staging = packed_of(small), scaled = make(PixelFormat::kBGR888, 1920, 1080);
  write_plane(*scaled, 0, cv::Mat(1080, 1920 * 3, CV_8UC1, cv::Scalar(7)));  // all committed
  auto expect_upscaled = [&](const cv::Mat& picture, const char* what) {
    cv::Mat want;
    cv::resize(picture, want, cv::Size(1920, 1080), 0, 0, cv::INTER_NEAREST);
    EXPECT_EQ(max_difference(read_plane(*scaled, 0, 1080, 1920, CV_8UC3), want), 0) << what;
  };
  ASSERT_EQ(upscale(*staging, *scaled), 0);
  EXPECT_GT(resident_pages(*scaled, 0, 89), 0u) << "the title bar keeps its memory";
  EXPECT_EQ(resident_pages(*scaled, 91, 1080), 0u);
  expect_upscaled(small, "title bar only");

  small(cv::Rect(100, 200, 80, 20)).setTo(cv::Scalar(0, 200, 255));  // a box: rows 600-659
  write_plane(*staging, 0, small);
  ASSERT_EQ(upscale(*staging, *scaled), 0);
  expect_upscaled(small, "a box drawn on black rows");

  // The box moves away: the rows it left keep their pages until the next sweep, the 16th upscale
  // into the overlay.
  small(cv::Rect(100, 200, 80, 20)).setTo(cv::Scalar::all(0));
  write_plane(*staging, 0, small);
  for (uint32_t n = 2; n <= ivps::kReleaseBlackRowsEvery; ++n)
    ASSERT_EQ(upscale(*staging, *scaled), 0);
  EXPECT_EQ(resident_pages(*scaled, 91, 1080), 0u);
  expect_upscaled(small, "the box gone again");
}

}  // namespace
}  // namespace softcard
