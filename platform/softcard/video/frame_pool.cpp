#include "video/frame_pool.h"

#include <algorithm>
#include <array>
#include <chrono>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "memory/card_memory.h"
#include "memory/image_impl.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace softcard {
namespace {

using qzvsdk::common::ImageDescriptor;
using qzvsdk::common::PixelFormat;
using qzvsdk::common::QzImage;

// Frames the decoder may hold as picture buffers for direct decoding: the picture being decoded
// and the references and reordering delay of common streams (one reference, a few B-frames).
constexpr size_t kDecoderFrames = 6;
// Frames made at Open beyond those in flight. Most of the decoder's pictures are frames in
// flight too (a picture is delivered as it is, and kept as a reference while the application
// holds it); a stream with B-frames keeps one more busy at its peak. Each frame of a 1080p pool
// is 3 MB, so the remaining frames of the bound are made only if a stream needs them.
constexpr size_t kPreparedDecoderFrames = 1;
// Chroma blocks (1 MB each at 1080p) made with the pool: the picture being decoded and the one
// just received from the decoder. A file's first picture, decoded at Open, tells how many more
// its references and reordering hold, and those are made then; a live stream's are made as its
// first pictures need them, up to kDecoderFrames.
constexpr size_t kPreparedChromaBlocks = 2;
// Alignment of the planes handed to the decoder (its widest vector loads).
constexpr size_t kPlaneAlignment = 64;
// Waits for a free frame re-check Stop at least this often.
constexpr auto kPoolWait = std::chrono::milliseconds(50);

size_t align_up(size_t value, size_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// U and V rows into one interleaved U/V row.
void interleave(const uint8_t* u, const uint8_t* v, uint8_t* uv, size_t count) {
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= count; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + 2 * i), _mm_unpacklo_epi8(a, b));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + 2 * i + 16), _mm_unpackhi_epi8(a, b));
  }
#endif
  for (; i < count; ++i) {
    uv[2 * i] = u[i];
    uv[2 * i + 1] = v[i];
  }
}

}  // namespace

// NV12 frames get room for direct decoding: padding rows under the luma plane (the decoder
// writes whole macroblock rows and reads a little past them), and the pool the decoder's planar
// U and V.
std::shared_ptr<FramePool> FramePool::make(const ImageDescriptor& output, size_t frames) {
  std::shared_ptr<FramePool> made(new FramePool());
  FramePool& pool = *made;
  pool.consumer_limit_ = frames;
  const size_t width = output.width, height = output.height;
  const bool nv12 = output.format == PixelFormat::kNV12;
  size_t stride[2] = {output.strides[0], output.strides[1]};
  if (stride[0] == 0) stride[0] = nv12 ? width : 3 * width;
  if (nv12 && stride[1] == 0) stride[1] = width;
  const size_t chroma_rows = (height + 1) / 2;
  Layout& layout = pool.layout_;
  layout.nv12 = nv12;
  layout.direct = nv12 && stride[0] == stride[1] && stride[0] % kPlaneAlignment == 0;
  if (layout.direct) {
    pool.rows_ = static_cast<int>(align_up(height, 32) + 2);
    const size_t chroma_stride = align_up((width + 1) / 2, kPlaneAlignment);
    const size_t pad = 2 * kPlaneAlignment;
    layout.offsets[1] = align_up(stride[0] * pool.rows_ + pad, kPlaneAlignment);
    layout.size = layout.offsets[1] + stride[1] * chroma_rows;
    pool.chroma_plane_ = align_up(chroma_stride * (pool.rows_ / 2 + 1) + pad, kPlaneAlignment);
    pool.linesize_[0] = static_cast<int>(stride[0]);
    pool.linesize_[1] = pool.linesize_[2] = static_cast<int>(chroma_stride);
    pool.decoder_limit_ = kDecoderFrames;
    pool.chroma_.reserve(kDecoderFrames);
  } else if (nv12) {
    layout.offsets[1] = stride[0] * height;
    layout.size = layout.offsets[1] + stride[1] * chroma_rows;
  } else {
    layout.size = stride[0] * height;
  }
  layout.descriptor = output;
  layout.descriptor.strides[0] = stride[0];
  layout.descriptor.strides[1] = nv12 ? stride[1] : 0;
  layout.descriptor.strides[2] = 0;
  pool.slot_limit_ = pool.consumer_limit_ + pool.decoder_limit_;
  pool.slots_.reserve(pool.slot_limit_);
  const size_t prepared =
      std::min(pool.slot_limit_, frames + (layout.direct ? kPreparedDecoderFrames : 0));
  while (pool.slots_.size() < prepared) {
    if (!pool.grow()) return nullptr;
  }
  while (layout.direct && pool.chroma_.size() < kPreparedChromaBlocks) {
    if (!pool.grow_chroma()) return nullptr;
  }
  return made;
}

// The last holder (the pipeline, a delivered frame or a decoder buffer) lets go.
FramePool::~FramePool() {
  for (const ChromaBlock& block : chroma_) CardMemory::instance().release(block.address);
}

void FramePool::prepare_chroma(size_t held) {
  if (!layout_.direct) return;
  held += kPreparedChromaBlocks;
  while (chroma_.size() < std::min(held, decoder_limit_) && grow_chroma()) {
  }
}

// One more frame, up to the bound; false at the bound or when card memory is short. Only the
// pipeline thread (or Open, before it runs) calls this, without `mutex_`: the allocation is made
// outside the lock and only appended under it.
bool FramePool::grow() {
  if (slots_.size() >= slot_limit_) return false;
  CardMemory& memory = CardMemory::instance();
  const uint64_t address = memory.allocate(layout_.size, 4096, "DecodedFrame");
  if (address == 0) return false;
  // The picture owns the allocation: it goes when the last holder of the picture does.
  std::shared_ptr<const void> keeper(
      nullptr, [address](const void*) { CardMemory::instance().release(address); });
  Slot slot;
  slot.base = memory.resolve(address, layout_.size);
  slot.size = layout_.size;
  std::array<qzvsdk::common::ExternalImagePlane, 3> planes;
  planes[0].physical_address = address;
  planes[0].virtual_address = slot.base;
  if (layout_.nv12) {
    planes[1].physical_address = address + layout_.offsets[1];
    planes[1].virtual_address = slot.base + layout_.offsets[1];
  }
  slot.image = wrap_own_memory(layout_.descriptor, planes, std::move(keeper));
  if (slot.image == nullptr) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  slots_.push_back(std::move(slot));
  return true;
}

// One more chroma block, up to the decoder's bound; false at the bound or when card memory is
// short. Called like grow.
bool FramePool::grow_chroma() {
  if (chroma_.size() >= decoder_limit_) return false;
  CardMemory& memory = CardMemory::instance();
  ChromaBlock block;
  block.address = memory.allocate(2 * chroma_plane_, 4096, "DecoderChroma");
  if (block.address == 0) return false;
  block.planes[0] = memory.resolve(block.address, 2 * chroma_plane_);
  block.planes[1] = block.planes[0] + chroma_plane_;
  std::lock_guard<std::mutex> lock(mutex_);
  chroma_.push_back(block);
  return true;
}

void FramePool::release_decoder_frame(void* opaque, uint8_t*) {
  auto* hold = static_cast<DecoderHold*>(opaque);
  FramePool& pool = *hold->pool;
  {
    std::lock_guard<std::mutex> lock(pool.mutex_);
    pool.slots_[hold->index].decoder = false;
    --pool.decoders_;
  }
  pool.cond_.notify_all();
  delete hold;
}

void FramePool::release_decoder_chroma(void* opaque, uint8_t*) {
  auto* hold = static_cast<DecoderHold*>(opaque);
  {
    std::lock_guard<std::mutex> lock(hold->pool->mutex_);
    hold->pool->chroma_[hold->index].busy = false;
  }
  delete hold;
}

bool FramePool::decoder_buffer(AVCodecContext* codec, AVFrame* frame) {
  if (decoder_limit_ == 0 || frame->format != AV_PIX_FMT_YUV420P ||
      frame->width != static_cast<int>(layout_.descriptor.width) ||
      frame->height < static_cast<int>(layout_.descriptor.height)) {
    return false;
  }
  int width = frame->width, height = frame->height;
  int align[AV_NUM_DATA_POINTERS];
  avcodec_align_dimensions2(codec, &width, &height, align);
  if (width > linesize_[0] || height > rows_) return false;
  for (int p = 0; p < 3; ++p)
    if (align[p] <= 0 || linesize_[p] % align[p] != 0) return false;
  size_t slot = slot_limit_;
  for (bool grown = false;; grown = true) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (decoders_ >= decoder_limit_) return false;
      for (size_t i = 0; i < slots_.size(); ++i) {
        if (!slots_[i].consumer && !slots_[i].decoder) {
          slot = i;
          slots_[i].decoder = true;
          ++decoders_;
          break;
        }
      }
    }
    if (slot != slot_limit_) break;
    if (grown || !grow()) return false;
  }
  Slot& s = slots_[slot];
  auto* hold = new DecoderHold{shared_from_this(), slot};
  frame->buf[0] = av_buffer_create(s.base, s.size, &release_decoder_frame, hold, 0);
  if (frame->buf[0] == nullptr) {
    release_decoder_frame(hold, nullptr);
    return false;
  }
  const int block = acquire_chroma();
  if (block < 0) {
    av_buffer_unref(&frame->buf[0]);
    return false;
  }
  ChromaBlock& c = chroma_[static_cast<size_t>(block)];
  auto* chroma_hold = new DecoderHold{shared_from_this(), static_cast<size_t>(block)};
  frame->buf[1] =
      av_buffer_create(c.planes[0], 2 * chroma_plane_, &release_decoder_chroma, chroma_hold, 0);
  if (frame->buf[1] == nullptr) {
    release_decoder_chroma(chroma_hold, nullptr);
    av_buffer_unref(&frame->buf[0]);
    return false;
  }
  frame->data[0] = s.base;
  frame->data[1] = c.planes[0];
  frame->data[2] = c.planes[1];
  for (int p = 0; p < 3; ++p) frame->linesize[p] = linesize_[p];
  frame->extended_data = frame->data;
  return true;
}

// A free chroma block for the decoder, marked busy, made if none is free and the bound allows;
// -1 otherwise.
int FramePool::acquire_chroma() {
  for (bool grown = false;; grown = true) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (size_t i = 0; i < chroma_.size(); ++i) {
        if (!chroma_[i].busy) {
          chroma_[i].busy = true;
          return static_cast<int>(i);
        }
      }
    }
    if (grown || !grow_chroma()) return -1;
  }
}

int FramePool::direct_slot(const AVFrame* frame) const {
  if (!layout_.direct || frame->buf[0] == nullptr || frame->format != AV_PIX_FMT_YUV420P ||
      frame->color_range == AVCOL_RANGE_JPEG ||
      frame->width != static_cast<int>(layout_.descriptor.width) ||
      frame->height != static_cast<int>(layout_.descriptor.height)) {
    return -1;
  }
  for (int p = 0; p < 3; ++p)
    if (frame->linesize[p] != linesize_[p]) return -1;
  // Its chroma where decoder_buffer put it: one of the pool's blocks, U then V.
  const AVBufferRef* chroma = frame->buf[1];
  if (chroma == nullptr || frame->data[1] != chroma->data ||
      frame->data[2] != chroma->data + chroma_plane_)
    return -1;
  if (std::none_of(chroma_.begin(), chroma_.end(),
                   [chroma](const ChromaBlock& block) { return block.planes[0] == chroma->data; }))
    return -1;
  for (size_t i = 0; i < slots_.size(); ++i) {
    const Slot& s = slots_[i];
    if (frame->buf[0]->data == s.base) return frame->data[0] == s.base ? static_cast<int>(i) : -1;
  }
  return -1;
}

void FramePool::finish_direct(const AVFrame* frame, QzImage& image) const {
  CardMemory& memory = CardMemory::instance();
  const size_t rows = (layout_.descriptor.height + 1) / 2;
  const size_t pairs = (layout_.descriptor.width + 1) / 2;
  const uint64_t stride = image.stride(1);
  uint8_t* uv = memory.resolve(image.physical_address(1), stride * rows);
  for (size_t r = 0; r < rows; ++r)
    interleave(frame->data[1] + r * frame->linesize[1], frame->data[2] + r * frame->linesize[2],
               uv + r * stride, pairs);
  memory.mark_written(image.physical_address(0));
}

int FramePool::acquire(int slot, const StopSignal& stop) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (consumers_ < consumer_limit_) {
      if (slot >= 0) {
        slots_[slot].consumer = true;
        ++consumers_;
        return slot;
      }
      for (size_t i = 0; i < slots_.size(); ++i) {
        Slot& s = slots_[i];
        if (!s.consumer && !s.decoder) {
          s.consumer = true;
          ++consumers_;
          return static_cast<int>(i);
        }
      }
      if (slots_.size() < slot_limit_) {
        lock.unlock();
        const bool grown = grow();
        lock.lock();
        if (grown) continue;
      }
    }
    if (stop.requested()) return -1;
    cond_.wait_for(lock, kPoolWait);
  }
}

void FramePool::release(int slot) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    slots_[slot].consumer = false;
    --consumers_;
  }
  cond_.notify_all();
}

std::shared_ptr<QzImage> FramePool::hand_out(int slot) {
  std::shared_ptr<FramePool> self = shared_from_this();
  std::shared_ptr<QzImage> image = slots_[slot].image;
  QzImage* raw = image.get();
  return std::shared_ptr<QzImage>(raw, [self, image, slot](QzImage*) { self->release(slot); });
}

void FramePool::wake() {
  std::lock_guard<std::mutex> lock(mutex_);
  cond_.notify_all();
}

}  // namespace softcard
