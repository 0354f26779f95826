#include "device_image.h"

#include <opencv2/imgproc.hpp>

#include "qzcl/qzcl_ivps.h"
#include "qzcl_manager.h"
#include "require.h"

namespace trelvo {

using qzvsdk::common::internal::QzImageAccess;

qzvsdk::common::ImageAllocationOptions allocation_options() {
  qzvsdk::common::ImageAllocationOptions options;
  options.flags = 0;
  options.alignment = 4096;
  options.pool_id = -1;
  options.partition.clear();
  options.name = "QzImage";
  return options;
}

ImagePtr nv12(int width, int height) {
  qzvsdk::common::ImageDescriptor descriptor;
  descriptor.format = qzvsdk::common::PixelFormat::kNV12;
  descriptor.width = static_cast<uint32_t>(width);
  descriptor.height = static_cast<uint32_t>(height);
  descriptor.strides[0] = static_cast<uint64_t>(width);
  descriptor.strides[1] = static_cast<uint64_t>(width);
  descriptor.strides[2] = 0;
  ImagePtr image = Image::Create(descriptor, allocation_options());
  require(image != nullptr, "Device image allocation");
  return image;
}

void upload_bgr(const cv::Mat& picture, const Image& image) {
  cv::Mat i420;
  cv::cvtColor(picture, i420, cv::COLOR_BGR2YUV_I420);
  const int rows = picture.rows;
  const int cols = picture.cols;
  const size_t luma = static_cast<size_t>(rows) * cols;
  const size_t quarter = luma / 4;
  // I420 keeps U then V as separate quarter planes; the card's NV12 wants them interleaved.
  cv::Mat u(rows / 2, cols / 2, CV_8UC1, i420.data + luma);
  cv::Mat v(rows / 2, cols / 2, CV_8UC1, i420.data + luma + quarter);
  cv::Mat uv;
  cv::merge(std::vector<cv::Mat>{u, v}, uv);
  auto card = [](uint64_t address) { return reinterpret_cast<void*>(address); };
  require(qzcl_Memcpy(card(image.physical_address(0)), i420.data, luma, 1, 0) == 0,
          "Background upload Y");
  require(qzcl_Memcpy(card(image.physical_address(1)), uv.data, luma / 2, 1, 0) == 0,
          "Background upload UV");
}

void resize_device(const Image& source, const Image& destination, int x, int y, int w, int h) {
  QZCL_VIDEO_FRAME_T src = QzImageAccess::GetQzFrame(source);
  QZCL_VIDEO_FRAME_T dst = QzImageAccess::GetQzFrame(destination);
  if (w != 0) {
    // A view of the rectangle: addresses moved to its corner, strides kept, so the card writes
    // in place inside the larger image. One U/V pair covers two pixels and two bytes, hence the
    // same x for the chroma plane.
    dst.width = static_cast<uint32_t>(w);
    dst.height = static_cast<uint32_t>(h);
    dst.phys_addr[0] += static_cast<uint64_t>(x) + static_cast<uint64_t>(y) * dst.stride[0];
    dst.phys_addr[1] += static_cast<uint64_t>(x) + static_cast<uint64_t>(y / 2) * dst.stride[1];
    dst.virt_addr[0] = 0;
    dst.virt_addr[1] = 0;
    dst.crop_width = static_cast<uint16_t>(w);
    dst.crop_height = static_cast<uint16_t>(h);
    dst.frame_size = static_cast<uint32_t>(h) * dst.stride[0] * 3u / 2u;
  }
  QZCL_IVPS_ATTR_T attr{};
  require(QZCL_IVPS_CropResizeVpp(&src, &dst, &attr) == 0, "IVPS device resize/copy");
}

}  // namespace trelvo
