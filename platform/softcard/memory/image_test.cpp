#include "qzvsdk/common/image.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "faults/fault_list.h"
#include "memory/card_memory.h"
#include "qzcl/qzcl_rt.h"

namespace qzvsdk::common {
namespace {

using internal::QzImageAccess;
using softcard::CardMemory;

using softcard::FaultList;

template <typename T>
T field(const QZCL_VIDEO_FRAME_T& frame, size_t offset) {
  T value;
  std::memcpy(&value, reinterpret_cast<const uint8_t*>(&frame) + offset, sizeof(T));
  return value;
}

ImageDescriptor nv12(uint32_t w, uint32_t h, uint64_t stride0 = 0, uint64_t stride1 = 0) {
  ImageDescriptor d;
  d.format = PixelFormat::kNV12;
  d.width = w;
  d.height = h;
  d.strides[0] = stride0;
  d.strides[1] = stride1;
  return d;
}

TEST(Image, Nv12FrameRecordDescribesTheCardPlanes) {
  ImageAllocationOptions options;  // 4096 alignment, as the application passes
  const size_t before = CardMemory::instance().live_allocations();
  auto image = QzImage::Create(nv12(1920, 1080, 1920, 1920), options);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->plane_count(), 2u);
  EXPECT_EQ(image->stride(0), 1920u);
  EXPECT_EQ(image->stride(1), 1920u);
  EXPECT_EQ(image->stride(2), 0u);
  EXPECT_EQ(image->physical_address(2), 0u);
  EXPECT_EQ(image->virtual_address(2), nullptr);
  for (size_t p = 0; p < 2; ++p) {
    EXPECT_EQ(image->physical_address(p) % 4096, 0u) << p;
    EXPECT_NE(image->physical_address(p), reinterpret_cast<uint64_t>(image->virtual_address(p)));
    EXPECT_EQ(CardMemory::instance().resolve(image->physical_address(p), 1920 * 540),
              image->virtual_address(p))
        << "the virtual address maps the same plane";
  }
  EXPECT_GE(image->physical_address(1), image->physical_address(0) + 1920 * 1080);

  const QZCL_VIDEO_FRAME_T& f = QzImageAccess::GetQzFrame(*image);
  EXPECT_EQ(field<uint32_t>(f, 0), 1920u);
  EXPECT_EQ(field<uint32_t>(f, 4), 1080u);
  EXPECT_EQ(field<int32_t>(f, 8), 1);
  EXPECT_EQ(field<uint32_t>(f, 32), 1920u);
  EXPECT_EQ(field<uint32_t>(f, 36), 1920u);
  EXPECT_EQ(field<uint64_t>(f, 56), image->physical_address(0));
  EXPECT_EQ(field<uint64_t>(f, 64), image->physical_address(1));
  EXPECT_EQ(field<uint64_t>(f, 80), reinterpret_cast<uint64_t>(image->virtual_address(0)));
  EXPECT_EQ(field<uint64_t>(f, 88), reinterpret_cast<uint64_t>(image->virtual_address(1)));
  EXPECT_EQ(field<uint16_t>(f, 180), 1920u);
  EXPECT_EQ(field<uint16_t>(f, 182), 1080u);
  EXPECT_EQ(field<uint32_t>(f, 228), 1920u * 1080 * 3 / 2);

  QzImageAccess::MutableQzFrame(*image).pts_us = 123456789;
  EXPECT_EQ(field<uint64_t>(QzImageAccess::GetQzFrame(*image), 192), 123456789u);

  EXPECT_EQ(CardMemory::instance().live_allocations(), before + 1) << "planes share one block";
  image.reset();
  EXPECT_EQ(CardMemory::instance().live_allocations(), before);
}

TEST(Image, StridesComeFromTheDescriptorOrArePacked) {
  struct Case {
    ImageDescriptor descriptor;
    uint64_t stride0, stride1;
    uint32_t frame_size;
  } cases[] = {
      {nv12(640, 360), 640, 640, 640 * 360 * 3 / 2},
      {nv12(640, 360, 1024, 768), 1024, 768, 1024 * 360 + 768 * 180},
      {{PixelFormat::kBGR888, 640, 360, {0, 0, 0}}, 1920, 0, 1920 * 360},
      {{PixelFormat::kRGB888, 518, 518, {1600, 0, 0}}, 1600, 0, 1600 * 518},
  };
  for (const Case& c : cases) {
    auto image = QzImage::Create(c.descriptor, ImageAllocationOptions{});
    ASSERT_TRUE(image);
    EXPECT_EQ(image->stride(0), c.stride0);
    EXPECT_EQ(image->stride(1), c.stride1);
    EXPECT_EQ(image->descriptor().strides[0], c.stride0);
    EXPECT_EQ(QzImageAccess::GetQzFrame(*image).stride[0], c.stride0);
    EXPECT_EQ(QzImageAccess::GetQzFrame(*image).frame_size, c.frame_size);
    EXPECT_EQ(image->plane_count(), c.stride1 ? 2u : 1u);
  }
  auto bgr = QzImage::Create(PixelFormat::kBGR888, 7, 5, ImageAllocationOptions{});
  ASSERT_TRUE(bgr);
  EXPECT_EQ(bgr->width(), 7u);
  EXPECT_EQ(bgr->height(), 5u);
  EXPECT_EQ(bgr->format(), PixelFormat::kBGR888);
  EXPECT_EQ(bgr->stride(0), 21u);
}

TEST(Image, RefusesGeometryItCannotHold) {
  ImageAllocationOptions odd_alignment;
  odd_alignment.alignment = 3000;
  struct Case {
    const char* what;
    ImageDescriptor descriptor;
    ImageAllocationOptions options;
  } cases[] = {
      {"odd NV12 width", nv12(641, 360), {}},
      {"odd NV12 height", nv12(640, 361), {}},
      {"empty", nv12(0, 0), {}},
      {"unknown format", {PixelFormat::kNone, 64, 64, {0, 0, 0}}, {}},
      {"stride shorter than a row", nv12(640, 360, 600, 640), {}},
      {"packed stride shorter than a row", {PixelFormat::kBGR888, 64, 64, {100, 0, 0}}, {}},
      {"alignment not a power of two", nv12(64, 64), odd_alignment},
  };
  for (const Case& c : cases) EXPECT_FALSE(QzImage::Create(c.descriptor, c.options)) << c.what;
}

class Wrap : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(qzclrtCreateContext(&context_, 0), 0);
    ASSERT_EQ(qzclrtSetCurrentContext(context_), 0);
    ASSERT_EQ(qzclrtMalloc(&buffer_, 640 * 640 * 3, 0), 0);
  }
  void TearDown() override {
    qzclrtFree(buffer_);
    qzclrtDestroyContext(context_);
  }
  uint64_t address() const { return reinterpret_cast<uint64_t>(buffer_); }

  qzclrtContext context_ = nullptr;
  void* buffer_ = nullptr;  // card buffer of a 640x640 RGB model input
};

TEST_F(Wrap, WrapsCardMemoryWithoutCopyAndKeepsTheKeeper) {
  ImageDescriptor d{PixelFormat::kRGB888, 640, 640, {640 * 3, 0, 0}};
  std::array<ExternalImagePlane, 3> planes{};
  planes[0].virtual_address = buffer_;  // a card address where a host one is expected
  planes[0].physical_address = address();
  auto keeper = std::make_shared<int>(7);
  std::weak_ptr<int> watch = keeper;
  const size_t before = CardMemory::instance().live_allocations();
  auto image = QzImage::WrapExternal(d, planes, keeper);
  keeper.reset();
  ASSERT_TRUE(image);
  EXPECT_FALSE(watch.expired()) << "the keeper lives as long as the image";
  EXPECT_EQ(CardMemory::instance().live_allocations(), before) << "no copy";
  EXPECT_EQ(image->plane_count(), 1u);
  EXPECT_EQ(image->physical_address(0), address());
  EXPECT_EQ(image->virtual_address(0), buffer_);
  EXPECT_EQ(image->block_id(0), 0xFFFFFFFFu);
  EXPECT_EQ(image->physical_address(1), 0u);
  const QZCL_VIDEO_FRAME_T& f = QzImageAccess::GetQzFrame(*image);
  EXPECT_EQ(f.phys_addr[0], address());
  EXPECT_EQ(f.format, 2);
  EXPECT_EQ(f.stride[0], 1920u);
  image.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_NE(CardMemory::instance().resolve(address(), 1), nullptr) << "wrapped memory stays";
}

TEST_F(Wrap, RefusesMemoryOutsideTheRegistry) {
  std::array<ExternalImagePlane, 3> planes{};
  planes[0].physical_address = address();
  ImageDescriptor rgb{PixelFormat::kRGB888, 640, 640, {0, 0, 0}};
  EXPECT_TRUE(QzImage::WrapExternal(rgb, planes, nullptr));
  ImageDescriptor too_tall{PixelFormat::kRGB888, 640, 641, {0, 0, 0}};
  EXPECT_FALSE(QzImage::WrapExternal(too_tall, planes, nullptr)) << "runs past the end";

  std::vector<uint8_t> host(640 * 640 * 3);
  planes[0].physical_address = reinterpret_cast<uint64_t>(host.data());
  EXPECT_FALSE(QzImage::WrapExternal(rgb, planes, nullptr)) << "host memory";
  planes[0].physical_address = 0;
  EXPECT_FALSE(QzImage::WrapExternal(rgb, planes, nullptr)) << "no plane";

  // NV12 needs both planes; here the chroma plane is missing.
  planes[0].physical_address = address();
  EXPECT_FALSE(QzImage::WrapExternal(nv12(640, 640), planes, nullptr));
  planes[1].physical_address = address() + 640 * 640;
  auto image = QzImage::WrapExternal(nv12(640, 640), planes, nullptr);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->plane_count(), 2u);
  EXPECT_EQ(QzImageAccess::GetQzFrame(*image).phys_addr[1], address() + 640 * 640);
}

TEST_F(Wrap, FaultsFailCreationAndWrapping) {
  FaultList list("image.create=once:1,image.wrap=once:1");
  EXPECT_FALSE(QzImage::Create(nv12(64, 64), ImageAllocationOptions{}));
  EXPECT_TRUE(QzImage::Create(nv12(64, 64), ImageAllocationOptions{}));
  std::array<ExternalImagePlane, 3> planes{};
  planes[0].physical_address = address();
  ImageDescriptor rgb{PixelFormat::kRGB888, 64, 64, {0, 0, 0}};
  EXPECT_FALSE(QzImage::WrapExternal(rgb, planes, nullptr));
  EXPECT_TRUE(QzImage::WrapExternal(rgb, planes, nullptr));
}

}  // namespace
}  // namespace qzvsdk::common
