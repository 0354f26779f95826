// Overlays on the software card: the pool's reuse and limit, image re-creation on a size
// change, input checks, the uploaded pixels and the failures of each card step.
#include "overlay.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "faults/fault_list.h"
#include "qzcl_manager.h"
#include "test_support/errors.h"

namespace trelvo {
namespace {

using softcard::FaultList;

using testing::error_of;

cv::Mat canvas(int cols = 640, int rows = 360) {
  return cv::Mat(rows, cols, CV_8UC3, cv::Scalar::all(0));
}

// The packed BGR pixels of a card image, read back through the card's copy.
cv::Mat download(const Image& image) {
  const int w = static_cast<int>(image.width()), h = static_cast<int>(image.height());
  EXPECT_EQ(image.stride(0), static_cast<uint64_t>(w) * 3);
  cv::Mat back(h, w, CV_8UC3);
  EXPECT_EQ(qzcl_Memcpy(back.data, reinterpret_cast<void*>(image.physical_address(0)),
                        static_cast<uint64_t>(w) * h * 3, 2, 0),
            0);
  return back;
}

class OverlayTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(qzcl_Dev_Init(0), 0); }
};

// Overlays made in advance are the ones handed out, their images kept; at most eight.
TEST_F(OverlayTest, PreparedOverlaysAreUsedAsTheyAre) {
  OverlayPool pool;
  pool.prepare(2, 640, 360);
  ASSERT_EQ(pool.size(), 2u);
  const cv::Mat picture = canvas();
  ASSERT_EQ(picture.cols, 640);
  std::shared_ptr<Overlay> first = pool.get(picture, 255, true);
  const Image* staging = first->staging.get();
  const Image* scaled = first->scaled.get();
  std::shared_ptr<Overlay> second = pool.get(picture, 255, true);
  EXPECT_EQ(pool.size(), 2u);
  first.reset();
  std::shared_ptr<Overlay> again = pool.get(picture, 255, true);
  EXPECT_EQ(again->staging.get(), staging);
  EXPECT_EQ(again->scaled.get(), scaled);
  pool.prepare(20, 0, 0);
  EXPECT_EQ(pool.size(), 8u);
}

TEST_F(OverlayTest, PoolRefusesANinthAndReusesTheReleasedOne) {
  OverlayPool pool;
  const cv::Mat picture = canvas();
  std::vector<std::shared_ptr<Overlay>> held;
  for (int i = 0; i < 8; ++i) held.push_back(pool.get(picture, 255, true));
  EXPECT_EQ(error_of([&] { pool.get(picture, 255, true); }), "Overlay pool exhausted");
  EXPECT_EQ(pool.size(), 8u);

  Overlay* released = held[3].get();
  held[3].reset();
  std::shared_ptr<Overlay> again = pool.get(picture, 115, false);
  EXPECT_EQ(again.get(), released);
  EXPECT_EQ(pool.size(), 8u);
  EXPECT_EQ(again->alpha, 115);
  EXPECT_FALSE(again->color_key);
}

TEST_F(OverlayTest, StagingFollowsThePictureSizeAndScaledIsKept) {
  Overlay overlay;
  overlay.update(canvas(640, 360), 255, true);
  ASSERT_TRUE(overlay.staging && overlay.scaled);
  const Image* first_staging = overlay.staging.get();
  const Image* scaled = overlay.scaled.get();

  // Same size again: no new card image.
  overlay.update(canvas(640, 360), 200, true);
  EXPECT_EQ(overlay.staging.get(), first_staging);

  overlay.update(canvas(320, 240), 115, true);
  EXPECT_EQ(overlay.staging->width(), 320u);
  EXPECT_EQ(overlay.staging->height(), 240u);
  EXPECT_EQ(overlay.scaled.get(), scaled);
  EXPECT_EQ(overlay.scaled->width(), 1920u);
  EXPECT_EQ(overlay.scaled->height(), 1080u);
}

TEST_F(OverlayTest, RejectsPicturesItCannotCopyInOnePiece) {
  const cv::Mat larger = canvas(700, 400);
  const cv::Mat region = larger(cv::Rect(10, 10, 640, 360));
  ASSERT_FALSE(region.isContinuous());
  Overlay overlay;
  EXPECT_EQ(error_of([&] { overlay.update(region, 255, true); }), "Contiguous overlay required");

  // Continuous but of another pixel type: copying rows x cols x 3 bytes would read past it.
  for (int type : {CV_8UC1, CV_16UC3, CV_32FC3}) {
    const cv::Mat other(360, 640, type, cv::Scalar::all(0));
    EXPECT_NE(error_of([&] { overlay.update(other, 255, true); }), "") << type;
  }
}

TEST_F(OverlayTest, UploadedPictureArrivesScaledThreeTimes) {
  cv::Mat picture = canvas();
  cv::rectangle(picture, cv::Rect(100, 50, 200, 100), cv::Scalar(30, 160, 250), cv::FILLED);
  OverlayPool pool;
  std::shared_ptr<Overlay> overlay = pool.get(picture, 255, true);
  const cv::Mat back = download(*overlay->scaled);
  // The middle of the rectangle (picture (200, 100)) and the black background far from it.
  const cv::Vec3b inside = back.at<cv::Vec3b>(300, 600);
  EXPECT_NEAR(inside[0], 30, 2);
  EXPECT_NEAR(inside[1], 160, 2);
  EXPECT_NEAR(inside[2], 250, 2);
  EXPECT_EQ(back.at<cv::Vec3b>(900, 1500), cv::Vec3b(0, 0, 0));
  EXPECT_EQ(back.at<cv::Vec3b>(5, 5), cv::Vec3b(0, 0, 0));
  EXPECT_LT(cv::mean(back(cv::Rect(1000, 600, 900, 450)))[1], 1.0);
}

TEST_F(OverlayTest, CardFailuresAreReportedAndThePoolStillServes) {
  struct Case {
    const char* fault;
    const char* message;
  };
  const Case cases[] = {
      {"image.create", "Overlay allocation/stride"},
      {"memory.copy", "Overlay upload"},
      {"ivps.upscale", "Overlay upscale"},
  };
  for (const Case& c : cases) {
    OverlayPool pool;
    {
      FaultList faults(c.fault);
      EXPECT_EQ(error_of([&] { pool.get(canvas(), 255, true); }), c.message) << c.fault;
    }
    // The overlay of the failed call stays in the pool and is reused once the card recovers.
    EXPECT_EQ(pool.size(), 1u) << c.fault;
    EXPECT_NO_THROW(pool.get(canvas(), 255, true)) << c.fault;
    EXPECT_EQ(pool.size(), 1u) << c.fault;
  }
}

}  // namespace
}  // namespace trelvo
