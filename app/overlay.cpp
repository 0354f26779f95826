#include "overlay.h"

#include <algorithm>

#include "qzcl_manager.h"
#include "require.h"

namespace trelvo {

using qzvsdk::common::PixelFormat;
using qzvsdk::common::internal::QzImageAccess;

void Overlay::update(const cv::Mat& image, int32_t new_alpha, bool new_color_key) {
  alpha = new_alpha;
  color_key = new_color_key;
  const auto cols = static_cast<uint32_t>(image.cols);
  const auto rows = static_cast<uint32_t>(image.rows);
  if (!staging || staging->width() != cols || staging->height() != rows)
    staging = Image::Create(PixelFormat::kBGR888, cols, rows, allocation_options());
  if (!scaled) scaled = Image::Create(PixelFormat::kBGR888, 1920, 1080, allocation_options());
  // The upload below is one contiguous copy: rows must follow each other without a gap.
  require(staging && scaled && staging->stride(0) == static_cast<uint64_t>(cols) * 3,
          "Overlay allocation/stride");
  require(image.isContinuous(), "Contiguous overlay required");
  // The pixel type is the caller's promise; anything else would be read past its end.
  require(image.type() == CV_8UC3, "Overlay requires 8-bit BGR pixels");
  require(qzcl_Memcpy(reinterpret_cast<void*>(staging->physical_address(0)), image.data,
                      static_cast<uint64_t>(rows) * cols * 3, 1, 0) == 0,
          "Overlay upload");
  QZCL_VIDEO_FRAME_T src = QzImageAccess::GetQzFrame(*staging);
  QZCL_VIDEO_FRAME_T dst = QzImageAccess::GetQzFrame(*scaled);
  QZCL_IVPS_ATTR_T attr{};
  require(QZCL_IVPS_CropResizeVgp(&src, &dst, &attr) == 0, "Overlay upscale");
}

QZCL_IVPS_OVERLAY_T blend_descriptor(const Overlay& overlay) {
  QZCL_IVPS_OVERLAY_T blend{};
  blend.count = 1;
  blend.width = 1920;
  blend.height = 1080;
  blend.stride = static_cast<uint32_t>(overlay.scaled->stride(0));
  blend.format = QZCL_IVPS_OVERLAY_BGR888;
  blend.phys_addr = overlay.scaled->physical_address(0);
  blend.alpha = static_cast<uint8_t>(overlay.alpha);
  blend.color_key_on = overlay.color_key ? 1 : 0;
  blend.color_key = 0x00030303u;  // bytes 3, 3, 3, 0
  return blend;
}

std::shared_ptr<Overlay> OverlayPool::get(const cv::Mat& image, int32_t alpha, bool color_key) {
  // Free overlays are taken in turn rather than the first one found, so that every overlay of
  // the pool is in use from the first results on: the card's records of an overlay (what it
  // was upscaled from, its blend preparation) then exist from the start too, instead of
  // appearing when a load peak first needs one more overlay.
  std::shared_ptr<Overlay> overlay;
  for (size_t i = 0; i < overlays_.size() && !overlay; ++i) {
    const size_t at = (next_ + i) % overlays_.size();
    if (overlays_[at].use_count() == 1) {
      overlay = overlays_[at];
      next_ = at + 1;
    }
  }
  if (!overlay) {
    require(overlays_.size() < kMaxOverlays, "Overlay pool exhausted");
    overlay = std::make_shared<Overlay>();
    overlays_.push_back(overlay);
    next_ = overlays_.size();
  }
  overlay->update(image, alpha, color_key);
  return overlay;
}

void OverlayPool::prepare(size_t count, int32_t width, int32_t height) {
  while (overlays_.size() < std::min(count, kMaxOverlays)) {
    auto overlay = std::make_shared<Overlay>();
    overlay->scaled = Image::Create(PixelFormat::kBGR888, 1920, 1080, allocation_options());
    if (width > 0 && height > 0) {
      overlay->staging = Image::Create(PixelFormat::kBGR888, static_cast<uint32_t>(width),
                                       static_cast<uint32_t>(height), allocation_options());
      require(overlay->staging != nullptr, "Overlay allocation/stride");
    }
    require(overlay->scaled != nullptr, "Overlay allocation/stride");
    overlays_.push_back(std::move(overlay));
  }
}

}  // namespace trelvo
