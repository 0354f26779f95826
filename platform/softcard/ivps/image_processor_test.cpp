/*
 * Runs the image processor on a frame with known colour areas and reads the model input back to
 * see where each area landed. The fixture builds the source frame and wraps a card buffer as the
 * destination; each test then sets up a request, calls Process and checks single pixels and the
 * filled bars. Pixels are compared with a tolerance, as they pass through YUV and scaling, while
 * the fill colour must match exactly. Tests using the wrapped input call wrap first, since request
 * and read depend on the size it sets.
 */
#include "qzvsdk/common/image_processor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <thread>

#include "faults/fault_list.h"
#include "ivps/color.h"
#include "qzcl/qzcl_rt.h"

namespace qzvsdk::common {
namespace {

using softcard::FaultList;

// The runtime takes pointers, but this value is a card address and must not be dereferenced on the
// host.
void* card(uint64_t address) { return reinterpret_cast<void*>(address); }

// A 1920x1080 NV12 frame: red left half, blue right half, with a green band at the bottom
// (rows 900 on), so that both placement and colour order show in the model input.
std::shared_ptr<QzImage> frame() {
  // OpenCV scalars here are blue first, so (0, 0, 255) is red. The green band is painted last and
  // covers both halves.
  cv::Mat bgr(1080, 1920, CV_8UC3, cv::Scalar(0, 0, 255));
  bgr(cv::Rect(960, 0, 960, 1080)).setTo(cv::Scalar(255, 0, 0));
  bgr(cv::Rect(0, 900, 1920, 180)).setTo(cv::Scalar(0, 255, 0));
  cv::Mat y(1080, 1920, CV_8UC1), uv(540, 960, CV_8UC2);
  softcard::bgr_to_nv12(bgr.data, bgr.step, 1920, 1080, y.data, y.step, uv.data, uv.step);
  auto image = QzImage::Create(PixelFormat::kNV12, 1920, 1080, ImageAllocationOptions{});
  EXPECT_TRUE(image);
  EXPECT_EQ(qzclrtMemcpy(card(image->physical_address(0)), y.data, y.total(), 1), 0);
  // total() counts U/V pairs, 518400 of them, so the byte count is twice that. The single copy
  // relies on the image's rows being 1920 bytes apart.
  EXPECT_EQ(qzclrtMemcpy(card(image->physical_address(1)), uv.data, uv.total() * 2, 1), 0);
  return image;
}

// The model input as the model wrapper presents it: a card buffer wrapped as a packed RGB
// image whose "virtual" address is the card address.
class ModelInput : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(qzclrtCreateContext(&context_, 0), 0);
    ASSERT_EQ(qzclrtSetCurrentContext(context_), 0);
    source_ = frame();
  }
  // The wrapper goes before the buffer it points into. A test that frees the buffer itself must
  // set buffer_ to null, or it would be freed twice here.
  void TearDown() override {
    input_.reset();
    if (buffer_) qzclrtFree(buffer_);
    qzclrtDestroyContext(context_);
  }

  // Call it once per test: a second call would overwrite buffer_, and TearDown frees just the last
  // one. Rows are packed without padding, 1920 bytes for a side of 640, which read() relies on.
  void wrap(int side) {
    side_ = side;
    ASSERT_EQ(qzclrtMalloc(&buffer_, side * side * 3, 0), 0);
    descriptor_ = ImageDescriptor{PixelFormat::kRGB888,
                                  static_cast<uint32_t>(side),
                                  static_cast<uint32_t>(side),
                                  {uint64_t(side) * 3, 0, 0}};
    std::array<ExternalImagePlane, 3> planes{};
    planes[0].virtual_address = buffer_;
    planes[0].physical_address = reinterpret_cast<uint64_t>(buffer_);
    input_ = QzImage::WrapExternal(descriptor_, planes, nullptr);
    ASSERT_TRUE(input_);
  }

  ImageProcessRequest request(bool top_left, uint32_t fill) const {
    ImageProcessRequest r;
    r.output = descriptor_;
    r.interpolation = 0;
    r.keep_aspect = 1;
    r.align_left = r.align_top = top_left ? 1 : 0;
    r.fill_color = fill;
    return r;
  }

  cv::Mat read() const {
    cv::Mat rgb(side_, side_, CV_8UC3);
    EXPECT_EQ(qzclrtMemcpy(rgb.data, buffer_, rgb.total() * 3, 2), 0);
    return rgb;
  }

  // Rows (or columns) of `rgb` whose every pixel is the fill colour.
  static cv::Mat fill_mask(const cv::Mat& rgb, uint8_t fill) {
    cv::Mat mask;
    // The mask is 255 where all three channels equal `fill`, so countNonZero gives the number of
    // filled pixels.
    cv::inRange(rgb, cv::Scalar::all(fill), cv::Scalar::all(fill), mask);
    return mask;
  }

  qzclrtContext context_ = nullptr;
  std::shared_ptr<QzImage> source_;
  void* buffer_ = nullptr;
  int side_ = 0;
  ImageDescriptor descriptor_;
  std::shared_ptr<QzImage> input_;
};

// Bytes are promoted to int before the subtraction, so a negative difference is handled by abs.
bool near(cv::Vec3b got, cv::Vec3b want, int tolerance = 6) {
  for (int c = 0; c < 3; ++c)
    if (std::abs(got[c] - want[c]) > tolerance) return false;
  return true;
}

// The width limits the scale: 640 / 1920 is a third, so 1080 rows become 360 and the remaining 280
// are fill.
TEST_F(ModelInput, SegmentationInputIsTopLeftWithTruncatedSize) {
  wrap(640);
  auto processor = CreateImageProcessor();
  ASSERT_TRUE(processor->Process(*source_, request(true, 0x7F7F7F), *input_));
  const cv::Mat rgb = read();
  const cv::Mat fill = fill_mask(rgb, 127);
  EXPECT_EQ(cv::countNonZero(fill(cv::Rect(0, 360, 640, 280))), 640 * 280) << "rows 360 on";
  EXPECT_EQ(cv::countNonZero(fill(cv::Rect(0, 0, 640, 360))), 0) << "the frame fills 640x360";
  // Red order first: the input is RGB. Frame row 450 and column 480 map to 150 and 160.
  EXPECT_TRUE(near(rgb.at<cv::Vec3b>(150, 160), {255, 0, 0}));
  EXPECT_TRUE(near(rgb.at<cv::Vec3b>(150, 480), {0, 0, 255}));
  // Row 330 maps back to frame row 990, inside the green band that starts at 900.
  EXPECT_TRUE(near(rgb.at<cv::Vec3b>(330, 100), {0, 255, 0}));
  EXPECT_TRUE(near(rgb.at<cv::Vec3b>(359, 639), {0, 255, 0}));
}

TEST_F(ModelInput, DepthInputIsCentredWithRoundedSize) {
  wrap(518);
  auto processor = CreateImageProcessor();
  ASSERT_TRUE(processor->Process(*source_, request(false, 0x727272), *input_));
  const cv::Mat rgb = read();
  const cv::Mat fill = fill_mask(rgb, 114);
  // 1080 * 518/1920 = 291.375 rows, rounded to 291, centred: (518 - 291) / 2 = 113 above.
  EXPECT_EQ(cv::countNonZero(fill(cv::Rect(0, 0, 518, 113))), 518 * 113);
  EXPECT_EQ(cv::countNonZero(fill(cv::Rect(0, 113, 518, 291))), 0);
  // The 227 spare rows do not halve evenly: 113 go above and 114 below, starting at 113 + 291 =
  // 404.
  EXPECT_EQ(cv::countNonZero(fill(cv::Rect(0, 404, 518, 114))), 518 * 114);
  EXPECT_TRUE(near(rgb.at<cv::Vec3b>(113 + 100, 100), {255, 0, 0}));
  EXPECT_TRUE(near(rgb.at<cv::Vec3b>(113 + 100, 400), {0, 0, 255}));
  EXPECT_TRUE(near(rgb.at<cv::Vec3b>(403, 259), {0, 255, 0}));
}

TEST_F(ModelInput, PacksBlueFirstForABgrDestination) {
  // A portrait destination: the frame is limited by the width and centred vertically.
  auto image = QzImage::Create(PixelFormat::kBGR888, 192, 216, ImageAllocationOptions{});
  ASSERT_TRUE(image);
  ImageProcessRequest r;
  // Red 0x10, green 0x20, blue 0x30; a blue-first destination stores them as 0x30, 0x20, 0x10.
  r.fill_color = 0x102030;
  ASSERT_TRUE(CreateImageProcessor()->Process(*source_, r, *image));
  cv::Mat bgr(216, 192, CV_8UC3);
  ASSERT_EQ(qzclrtMemcpy(bgr.data, card(image->physical_address(0)), bgr.total() * 3, 2), 0);
  // 192 / 1920 = 0.1: 108 rows, (216 - 108) / 2 = 54 above.
  EXPECT_EQ(bgr.at<cv::Vec3b>(53, 10), cv::Vec3b(0x30, 0x20, 0x10));
  // Row 162 = 54 + 108 is the first one below the picture, as row 53 is the last above it.
  EXPECT_EQ(bgr.at<cv::Vec3b>(162, 10), cv::Vec3b(0x30, 0x20, 0x10));
  EXPECT_TRUE(near(bgr.at<cv::Vec3b>(54 + 20, 20), {0, 0, 255})) << "red, blue first";
  EXPECT_TRUE(near(bgr.at<cv::Vec3b>(54 + 20, 170), {255, 0, 0}));
}

TEST_F(ModelInput, RefusesWhatItCannotReach) {
  wrap(640);
  auto processor = CreateImageProcessor();
  ImageProcessRequest wrong_size = request(true, 0);
  // Just the descriptor in the request changes; it no longer agrees with the 640 pixel
  // destination.
  wrong_size.output.width = 320;
  EXPECT_FALSE(processor->Process(*source_, wrong_size, *input_));
  EXPECT_FALSE(processor->Process(*input_, request(true, 0), *input_)) << "source not NV12";
  ImageProcessRequest outside = request(true, 0);
  // 1000 + 1000 ends at column 2000, past the source's 1920.
  outside.crop = {1000, 0, 1000, 1080};
  EXPECT_FALSE(processor->Process(*source_, outside, *input_));

  // The engine buffer under the wrapper goes away: an error, not a crash.
  qzclrtFree(buffer_);
  // Keeps TearDown from freeing the buffer again; input_ still carries the old address, which must
  // no longer resolve.
  buffer_ = nullptr;
  EXPECT_FALSE(processor->Process(*source_, request(true, 0), *input_));
}

TEST_F(ModelInput, CropsTheSourceBeforeScaling) {
  wrap(640);
  ImageProcessRequest r = request(true, 0);
  // 960x540 scales by two thirds to 640x360, so row 350 is still picture and row 400 is fill. The
  // crop ends above row 900, so no green appears.
  r.crop = {960, 0, 960, 540};  // the blue top-right quarter
  ASSERT_TRUE(CreateImageProcessor()->Process(*source_, r, *input_));
  const cv::Mat rgb = read();
  EXPECT_TRUE(near(rgb.at<cv::Vec3b>(10, 10), {0, 0, 255}));
  EXPECT_TRUE(near(rgb.at<cv::Vec3b>(350, 630), {0, 0, 255}));
  EXPECT_EQ(rgb.at<cv::Vec3b>(400, 10), cv::Vec3b(0, 0, 0));
}

TEST_F(ModelInput, RunsOnAThreadWithoutContextAndFaultsFailIt) {
  wrap(640);
  bool processed = false;
  // The context was made current on the test's own thread, not on this one. The result is checked
  // after join, back on the main thread.
  std::thread([&] {
    processed = CreateImageProcessor()->Process(*source_, request(true, 0x7F7F7F), *input_);
  }).join();
  EXPECT_TRUE(processed) << "a video SDK object, like the decoder's images";
  FaultList list("imgproc.process=once:1");
  auto processor = CreateImageProcessor();
  EXPECT_FALSE(processor->Process(*source_, request(true, 0x7F7F7F), *input_));
  // The fault strikes one call; the same processor must work again on the next.
  EXPECT_TRUE(processor->Process(*source_, request(true, 0x7F7F7F), *input_));
}

}  // namespace
}  // namespace qzvsdk::common
