// The software card's decode pipeline: any source libavformat opens (files, rtsp://, http://,
// udp://), decoded with libavcodec and converted with libswscale straight into pooled device
// images, delivered like a live camera.
//
// Threads: Open/Close/Start/Stop/SetFrameCallback on the controlling thread; GetStats anywhere.
// One pipeline thread per started pipeline reads, decodes, converts, paces and calls the frame
// callback. Frames come from a bounded pool: a frame goes back to the pool when its last
// outside reference is released (on whatever thread does that), and the pipeline thread waits
// for a free frame once the pool is at its bound, re-checking Stop while it waits. Open makes
// (and commits) the frames a steady stream keeps busy; the rest of the bound is made by the
// pipeline thread only when a stream's reference structure or a load peak first needs it.
//
// Direct decoding. A source that is already what the card delivers (H.264 in limited-range
// 4:2:0 at the output size: the common camera stream) is decoded straight into the pool: the
// decoder gets its picture buffers from free frames, its luma plane is the delivered frame's
// luma plane (with the padding rows the decoder needs beneath it) and only the two chroma
// planes are interleaved into the frame's U/V plane. A frame the decoder keeps as a reference
// stays out of the pool until the decoder lets it go, so the pool holds kDecoderFrames frames
// more than the frames in flight; beyond those the decoder gets buffers of its own and the
// picture is converted like any other source. The decoder's planar U and V live in blocks of
// their own, held only as long as the decoder holds the picture: a delivered frame no longer
// needs them, so the frames in flight do not each carry a megabyte of them.
//
// Frame records: every delivered frame carries its number (frame_index, seq_num: frames
// delivered since Open, across passes of a looping source) and a presentation time in
// microseconds taken from that number at the source's frame rate, so the time keeps growing
// across passes and one pass of N frames spans exactly N frame periods.
//
// Network sources. A source that comes over the network (network_source.h) is opened again when
// it breaks or ends, after 100 ms, then waits doubling to 1 s between attempts, for as long as the
// pipeline runs; a read that gets no data for kStallTimeout counts as a break too (a camera that
// lost power never closes its connection). Frame numbers, and with them presentation times,
// carry on across the gap. Each loss and each recovery is one logger line, the URL's password
// masked. Live streams are never paced: they arrive at their own clock, and pacing them again
// would only hold frames back.
#include "qzvsdk/pipeline/pipeline.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "card_memory.h"
#include "credentials.h"
#include "faults.h"
#include "ffmpeg_log.h"
#include "image_impl.h"
#include "logger.h"
#include "network_source.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace softcard {
namespace {

using qzvsdk::common::ImageAllocationOptions;
using qzvsdk::common::ImageDescriptor;
using qzvsdk::common::PixelFormat;
using qzvsdk::common::QzImage;
using qzvsdk::common::internal::QzImageAccess;
using qzvsdk::pipeline::Pipeline;
using qzvsdk::pipeline::PipelineConfig;
using qzvsdk::pipeline::PipelineStats;
using Clock = std::chrono::steady_clock;

// Frames in flight when the configuration does not say: the application holds at most six
// distinct frames (a render queue of four, the frame its render thread copies and the one its
// AI thread reads; its newest frame is always one of these), and the pipeline thread holds one
// more while it waits for that frame's time.
constexpr int kDefaultPoolSize = 7;
constexpr int kMaxPoolSize = 64;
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
// One decoding thread per source: every source already decodes on its own pipeline thread, and
// frame threading costs extra work per frame once the cores are busy with several streams.
constexpr int kDecoderThreads = 1;
// How long opening a source (probing included) may take before it counts as unopenable.
constexpr auto kOpenTimeout = std::chrono::seconds(15);
// A network source whose read brings nothing for this long is taken as broken and reopened.
constexpr auto kStallTimeout = std::chrono::seconds(2);
// A paced source more than this late (a slow consumer, a network hiccup) restarts its schedule
// from now instead of delivering the backlog in a burst.
constexpr auto kLateReset = std::chrono::milliseconds(100);
// Waits for a free frame re-check Stop at least this often.
constexpr auto kPoolWait = std::chrono::milliseconds(50);
// Frame rate of a source that does not state a usable one.
constexpr double kFallbackFps = 30.0;

size_t align_up(size_t value, size_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// One frame of the pool: a card allocation holding the delivered picture, for direct decoding
// with the padding rows the decoder writes under its luma plane (which starts at `base`).
struct Slot {
  std::shared_ptr<QzImage> image;  // the picture handed out; owns the allocation (its keeper)
  uint8_t* base = nullptr;         // host memory of the allocation
  size_t size = 0;                 // bytes of the allocation
  bool consumer = false;  // out with the consumer, or being filled for it (guarded by mutex)
  bool decoder = false;   // a picture buffer of the decoder (guarded by mutex)
};

// Direct decoding: the planar U and V the decoder writes for one picture, one card allocation.
struct ChromaBlock {
  uint64_t address = 0;                     // the allocation, released with the pool
  uint8_t* planes[2] = {nullptr, nullptr};  // U, V
  bool busy = false;                        // a picture buffer of the decoder (guarded by mutex)
};

// Frames the pipeline hands out, shared with the deleters of delivered frames and with the
// decoder's picture buffers, which may be released after the pipeline is gone.
struct FramePool {
  std::mutex mutex;              // guards the flags of the slots and both counts
  std::condition_variable cond;  // a frame came back, or Stop
  // Reserved at Open for every frame of the bound (entries never move); grown only by the
  // pipeline thread, under `mutex`, so other threads index it safely while holding the mutex.
  std::vector<Slot> slots;
  size_t slot_limit = 0;        // frames the pool may grow to
  size_t consumer_limit = 0;    // frames in flight at most
  size_t consumers = 0;         // slots out with the consumer
  size_t decoder_limit = 0;     // picture buffers the decoder may hold
  size_t decoders = 0;          // slots the decoder holds
  int linesize[3] = {0, 0, 0};  // direct decoding: strides of Y, U and V; 0 when unavailable
  int rows = 0;                 // direct decoding: luma rows the decoder may write
  // Direct decoding: reserved at Open for kDecoderFrames blocks (entries never move), appended
  // only by the pipeline thread (or Open, before it runs) under `mutex`.
  std::vector<ChromaBlock> chroma;
  size_t chroma_plane = 0;  // bytes of one chroma plane, padding included

  FramePool() = default;
  FramePool(const FramePool&) = delete;
  FramePool& operator=(const FramePool&) = delete;
  // The last holder (the pipeline, a delivered frame or a decoder buffer) lets go.
  ~FramePool() {
    for (const ChromaBlock& block : chroma) CardMemory::instance().release(block.address);
  }
};

// The decoder's hold on a slot, released with its picture buffer.
struct DecoderHold {
  std::shared_ptr<FramePool> pool;
  size_t slot;
};

void release_decoder_hold(void* opaque, uint8_t*) {
  auto* hold = static_cast<DecoderHold*>(opaque);
  {
    std::lock_guard<std::mutex> lock(hold->pool->mutex);
    hold->pool->slots[hold->slot].decoder = false;
    --hold->pool->decoders;
  }
  hold->pool->cond.notify_all();
  delete hold;
}

// The decoder's hold on a chroma block, released with its picture buffer.
struct ChromaHold {
  std::shared_ptr<FramePool> pool;
  size_t block;
};

void release_chroma_hold(void* opaque, uint8_t*) {
  auto* hold = static_cast<ChromaHold*>(opaque);
  {
    std::lock_guard<std::mutex> lock(hold->pool->mutex);
    hold->pool->chroma[hold->block].busy = false;
  }
  delete hold;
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

AVPixelFormat av_format_of(PixelFormat format) {
  switch (format) {
    case PixelFormat::kNV12:
      return AV_PIX_FMT_NV12;
    case PixelFormat::kRGB888:
      return AV_PIX_FMT_RGB24;
    case PixelFormat::kBGR888:
      return AV_PIX_FMT_BGR24;
    default:
      return AV_PIX_FMT_NONE;
  }
}

// The deprecated full-range ("J") formats as their plain twin plus the range they imply.
AVPixelFormat plain_format(AVPixelFormat format, bool* full_range) {
  switch (format) {
    case AV_PIX_FMT_YUVJ420P:
      *full_range = true;
      return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P:
      *full_range = true;
      return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P:
      *full_range = true;
      return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P:
      *full_range = true;
      return AV_PIX_FMT_YUV440P;
    default:
      return format;
  }
}

// A scaler into BT.601 limited range (swscale's default matrix). The ranges are set before the
// scaler is initialised: its shortcut for same-size YUV conversions ignores range and is chosen
// only when the ranges agree at that point.
SwsContext* make_scaler(int width, int height, AVPixelFormat format, bool full_range, int out_width,
                        int out_height, AVPixelFormat out_format) {
  SwsContext* scaler = sws_alloc_context();
  if (scaler == nullptr) return nullptr;
  av_opt_set_int(scaler, "srcw", width, 0);
  av_opt_set_int(scaler, "srch", height, 0);
  av_opt_set_pixel_fmt(scaler, "src_format", format, 0);
  av_opt_set_int(scaler, "dstw", out_width, 0);
  av_opt_set_int(scaler, "dsth", out_height, 0);
  av_opt_set_pixel_fmt(scaler, "dst_format", out_format, 0);
  av_opt_set_int(scaler, "sws_flags", SWS_BILINEAR, 0);
  av_opt_set_int(scaler, "src_range", full_range ? 1 : 0, 0);
  av_opt_set_int(scaler, "dst_range", 0, 0);
  if (sws_init_context(scaler, nullptr, nullptr) < 0) {
    sws_freeContext(scaler);
    return nullptr;
  }
  return scaler;
}

class SoftPipeline final : public Pipeline {
 public:
  SoftPipeline() { install_ffmpeg_log(); }
  ~SoftPipeline() override { Close(); }

  bool Open(const PipelineConfig& config) override {
    if (fault("decoder.open")) return false;
    Close();
    if (config.input.empty()) return false;
    const PixelFormat format = config.output_image.format == PixelFormat::kNone
                                   ? PixelFormat::kNV12
                                   : config.output_image.format;
    if (av_format_of(format) == AV_PIX_FMT_NONE || config.frame_pool < 0) return false;
    config_ = config;
    kind_ = classify_source(config.input);
    shown_input_ = qzllm::mask_credentials(config.input);
    stop_ = false;
    if (!open_source()) {
      close_source();
      return false;
    }
    AVStream* stream = format_->streams[stream_index_];
    const AVRational rate = av_guess_frame_rate(format_, stream, nullptr);
    fps_ = rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 0.0;
    if (!(fps_ >= 1.0 && fps_ <= 240.0)) fps_ = kFallbackFps;

    // Frames of the configured geometry; a zero width or height takes the source's.
    ImageDescriptor descriptor = config.output_image;
    descriptor.format = format;
    if (descriptor.width == 0) descriptor.width = static_cast<uint32_t>(codec_->width);
    if (descriptor.height == 0) descriptor.height = static_cast<uint32_t>(codec_->height);
    output_ = descriptor;
    const int pool_size =
        std::min(config.frame_pool > 0 ? config.frame_pool : kDefaultPoolSize, kMaxPoolSize);
    if (!make_pool(static_cast<size_t>(pool_size))) {
      Close();
      return false;
    }
    next_index_ = 0;
    pass_frames_ = 0;
    stalled_ = false;
    lost_.clear();
    decoded_ = 0;
    dropped_ = 0;
    loops_ = 0;
    prime();
    if (layout_.direct) {
      const size_t held = static_cast<size_t>(std::max(codec_->refs, 1)) +
                          static_cast<size_t>(std::max(codec_->has_b_frames, 0)) +
                          kPreparedChromaBlocks;
      while (pool_->chroma.size() < std::min(held, pool_->decoder_limit) && grow_chroma()) {
      }
    }
    opened_ = true;
    return true;
  }

  void Close() override {
    Stop();
    av_frame_free(&primed_);
    close_source();
    sws_freeContext(sws_);
    sws_ = nullptr;
    // Frames still out with consumers keep the pool (and their image) alive until released.
    pool_.reset();
    opened_ = false;
  }

  bool Start() override {
    if (fault("decoder.start")) return false;
    if (!opened_) return false;
    if (thread_.joinable()) return true;
    stop_ = false;
    since_anchor_ = 0;
    thread_ = std::thread(&SoftPipeline::run, this);
    return true;
  }

  void Stop() override {
    {
      std::lock_guard<std::mutex> lock(stop_mutex_);
      stop_ = true;
    }
    stop_cond_.notify_all();
    if (pool_ != nullptr) {
      std::lock_guard<std::mutex> lock(pool_->mutex);
      pool_->cond.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

  void SetFrameCallback(FrameCallback callback) override {
    std::lock_guard<std::mutex> lock(callback_mutex_);
    callback_ = std::move(callback);
  }

  PipelineStats GetStats() const override {
    PipelineStats stats;
    stats.decoded = decoded_.load(std::memory_order_acquire);
    stats.dropped = dropped_.load(std::memory_order_acquire);
    stats.loops = loops_.load(std::memory_order_acquire);
    return stats;
  }

 private:
  // Blocking I/O gives up when Stop is called, when opening takes longer than kOpenTimeout and
  // when a read from a network source waits longer than kStallTimeout.
  static int interrupted(void* opaque) {
    auto* self = static_cast<SoftPipeline*>(opaque);
    if (self->stop_.load(std::memory_order_acquire)) return 1;
    const int64_t deadline = self->io_deadline_.load(std::memory_order_acquire);
    if (deadline == 0 || Clock::now().time_since_epoch().count() <= deadline) return 0;
    self->io_expired_.store(true, std::memory_order_release);
    return 1;
  }

  void set_io_deadline(Clock::duration timeout) {
    io_expired_.store(false, std::memory_order_release);
    io_deadline_.store((Clock::now() + timeout).time_since_epoch().count(),
                       std::memory_order_release);
  }

  // The pool and the frames a steady stream keeps busy, each one card allocation. NV12 frames
  // get room for direct decoding: padding rows under the luma plane (the decoder writes whole
  // macroblock rows and reads a little past them), and the pool the decoder's planar U and V.
  bool make_pool(size_t frames) {
    pool_ = std::make_shared<FramePool>();
    FramePool& pool = *pool_;
    pool.consumer_limit = frames;
    const size_t width = output_.width, height = output_.height;
    const bool nv12 = output_.format == PixelFormat::kNV12;
    size_t stride[2] = {output_.strides[0], output_.strides[1]};
    if (stride[0] == 0) stride[0] = nv12 ? width : 3 * width;
    if (nv12 && stride[1] == 0) stride[1] = width;
    const size_t chroma_rows = (height + 1) / 2;
    SlotLayout& layout = layout_;
    layout = SlotLayout{};
    layout.nv12 = nv12;
    layout.direct = nv12 && stride[0] == stride[1] && stride[0] % kPlaneAlignment == 0;
    if (layout.direct) {
      pool.rows = static_cast<int>(align_up(height, 32) + 2);
      const size_t chroma_stride = align_up((width + 1) / 2, kPlaneAlignment);
      const size_t pad = 2 * kPlaneAlignment;
      layout.offsets[1] = align_up(stride[0] * pool.rows + pad, kPlaneAlignment);
      layout.size = layout.offsets[1] + stride[1] * chroma_rows;
      pool.chroma_plane = align_up(chroma_stride * (pool.rows / 2 + 1) + pad, kPlaneAlignment);
      pool.linesize[0] = static_cast<int>(stride[0]);
      pool.linesize[1] = pool.linesize[2] = static_cast<int>(chroma_stride);
      pool.decoder_limit = kDecoderFrames;
      pool.chroma.reserve(kDecoderFrames);
    } else if (nv12) {
      layout.offsets[1] = stride[0] * height;
      layout.size = layout.offsets[1] + stride[1] * chroma_rows;
    } else {
      layout.size = stride[0] * height;
    }
    layout.descriptor = output_;
    layout.descriptor.strides[0] = stride[0];
    layout.descriptor.strides[1] = nv12 ? stride[1] : 0;
    layout.descriptor.strides[2] = 0;
    pool.slot_limit = pool.consumer_limit + pool.decoder_limit;
    pool.slots.reserve(pool.slot_limit);
    const size_t prepared =
        std::min(pool.slot_limit, frames + (layout.direct ? kPreparedDecoderFrames : 0));
    while (pool.slots.size() < prepared) {
      if (!grow_pool()) return false;
    }
    while (layout.direct && pool.chroma.size() < kPreparedChromaBlocks) {
      if (!grow_chroma()) return false;
    }
    return true;
  }

  // One more chroma block, up to the decoder's bound; false at the bound or when card memory is
  // short. Called like grow_pool.
  bool grow_chroma() {
    FramePool& pool = *pool_;
    if (pool.chroma.size() >= pool.decoder_limit) return false;
    CardMemory& memory = CardMemory::instance();
    ChromaBlock block;
    block.address = memory.allocate(2 * pool.chroma_plane, 4096, "DecoderChroma");
    if (block.address == 0) return false;
    block.planes[0] = memory.resolve(block.address, 2 * pool.chroma_plane);
    block.planes[1] = block.planes[0] + pool.chroma_plane;
    std::lock_guard<std::mutex> lock(pool.mutex);
    pool.chroma.push_back(block);
    return true;
  }

  // One more frame for the pool, up to its bound; false at the bound or when card memory is
  // short. Only the pipeline thread (or Open, before it runs) calls this, without `mutex`: the
  // allocation is made outside the lock and only appended under it.
  bool grow_pool() {
    FramePool& pool = *pool_;
    if (pool.slots.size() >= pool.slot_limit) return false;
    const SlotLayout& layout = layout_;
    CardMemory& memory = CardMemory::instance();
    const uint64_t address = memory.allocate(layout.size, 4096, "DecodedFrame");
    if (address == 0) return false;
    // The picture owns the allocation: it goes when the last holder of the picture does.
    std::shared_ptr<const void> keeper(
        nullptr, [address](const void*) { CardMemory::instance().release(address); });
    Slot slot;
    slot.base = memory.resolve(address, layout.size);
    slot.size = layout.size;
    std::array<qzvsdk::common::ExternalImagePlane, 3> planes;
    planes[0].physical_address = address;
    planes[0].virtual_address = slot.base;
    if (layout.nv12) {
      planes[1].physical_address = address + layout.offsets[1];
      planes[1].virtual_address = slot.base + layout.offsets[1];
    }
    slot.image = wrap_own_memory(layout.descriptor, planes, std::move(keeper));
    if (slot.image == nullptr) return false;
    std::lock_guard<std::mutex> lock(pool.mutex);
    pool.slots.push_back(std::move(slot));
    return true;
  }

  // Picture buffers of the decoder: free frames of the pool while the picture can become a
  // delivered frame as it is, the decoder's own otherwise.
  static int get_buffer(AVCodecContext* codec, AVFrame* frame, int flags) {
    auto* self = static_cast<SoftPipeline*>(codec->opaque);
    if (self->direct_buffer(codec, frame)) return 0;
    return avcodec_default_get_buffer2(codec, frame, flags);
  }

  bool direct_buffer(AVCodecContext* codec, AVFrame* frame) {
    FramePool* pool = pool_.get();
    if (pool == nullptr || pool->decoder_limit == 0 || frame->format != AV_PIX_FMT_YUV420P ||
        frame->width != static_cast<int>(output_.width) ||
        frame->height < static_cast<int>(output_.height)) {
      return false;
    }
    int width = frame->width, height = frame->height;
    int align[AV_NUM_DATA_POINTERS];
    avcodec_align_dimensions2(codec, &width, &height, align);
    if (width > pool->linesize[0] || height > pool->rows) return false;
    for (int p = 0; p < 3; ++p)
      if (align[p] <= 0 || pool->linesize[p] % align[p] != 0) return false;
    size_t slot = pool->slot_limit;
    for (bool grown = false;; grown = true) {
      {
        std::lock_guard<std::mutex> lock(pool->mutex);
        if (pool->decoders >= pool->decoder_limit) return false;
        for (size_t i = 0; i < pool->slots.size(); ++i) {
          if (!pool->slots[i].consumer && !pool->slots[i].decoder) {
            slot = i;
            pool->slots[i].decoder = true;
            ++pool->decoders;
            break;
          }
        }
      }
      if (slot != pool->slot_limit) break;
      if (grown || !grow_pool()) return false;
    }
    Slot& s = pool->slots[slot];
    auto* hold = new DecoderHold{pool_, slot};
    frame->buf[0] = av_buffer_create(s.base, s.size, &release_decoder_hold, hold, 0);
    if (frame->buf[0] == nullptr) {
      release_decoder_hold(hold, nullptr);
      return false;
    }
    const int block = acquire_chroma();
    if (block < 0) {
      av_buffer_unref(&frame->buf[0]);
      return false;
    }
    ChromaBlock& c = pool->chroma[static_cast<size_t>(block)];
    auto* chroma_hold = new ChromaHold{pool_, static_cast<size_t>(block)};
    frame->buf[1] =
        av_buffer_create(c.planes[0], 2 * pool->chroma_plane, &release_chroma_hold, chroma_hold, 0);
    if (frame->buf[1] == nullptr) {
      release_chroma_hold(chroma_hold, nullptr);
      av_buffer_unref(&frame->buf[0]);
      return false;
    }
    frame->data[0] = s.base;
    frame->data[1] = c.planes[0];
    frame->data[2] = c.planes[1];
    for (int p = 0; p < 3; ++p) frame->linesize[p] = pool->linesize[p];
    frame->extended_data = frame->data;
    return true;
  }

  // A free chroma block for the decoder, marked busy, made if none is free and the bound allows;
  // -1 otherwise. Pipeline thread only (the decoder runs on it).
  int acquire_chroma() {
    FramePool& pool = *pool_;
    for (bool grown = false;; grown = true) {
      {
        std::lock_guard<std::mutex> lock(pool.mutex);
        for (size_t i = 0; i < pool.chroma.size(); ++i) {
          if (!pool.chroma[i].busy) {
            pool.chroma[i].busy = true;
            return static_cast<int>(i);
          }
        }
      }
      if (grown || !grow_chroma()) return -1;
    }
  }

  // The slot a decoded picture can be delivered from as it is: decoded into the pool, at the
  // output size, limited range, not cropped from its top or left. -1 otherwise.
  int direct_slot(const AVFrame* frame) const {
    if (!layout_.direct || frame->buf[0] == nullptr || frame->format != AV_PIX_FMT_YUV420P ||
        frame->color_range == AVCOL_RANGE_JPEG || frame->width != static_cast<int>(output_.width) ||
        frame->height != static_cast<int>(output_.height)) {
      return -1;
    }
    for (int p = 0; p < 3; ++p)
      if (frame->linesize[p] != pool_->linesize[p]) return -1;
    // Its chroma where direct_buffer put it: one of the pool's blocks, U then V.
    const AVBufferRef* chroma = frame->buf[1];
    if (chroma == nullptr || frame->data[1] != chroma->data ||
        frame->data[2] != chroma->data + pool_->chroma_plane)
      return -1;
    if (std::none_of(
            pool_->chroma.begin(), pool_->chroma.end(),
            [chroma](const ChromaBlock& block) { return block.planes[0] == chroma->data; }))
      return -1;
    for (size_t i = 0; i < pool_->slots.size(); ++i) {
      const Slot& s = pool_->slots[i];
      if (frame->buf[0]->data == s.base) return frame->data[0] == s.base ? static_cast<int>(i) : -1;
    }
    return -1;
  }

  // Decodes a file's first picture at Open, for Start to deliver at once. A decoder's first
  // picture costs several of its later ones (its tables are made and first touched, its first
  // keyframe decoded, the file first read); when several channels start together, that work
  // would otherwise fall into their first frame periods all at once. Streams are left alone:
  // their first picture may be seconds away, and would be stale by Start.
  void prime() {
    if (format_->pb == nullptr || (format_->pb->seekable & AVIO_SEEKABLE_NORMAL) == 0) return;
    primed_ = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    if (primed_ != nullptr && packet != nullptr && !next_frame(primed_, packet))
      av_frame_free(&primed_);
    av_packet_free(&packet);
  }

  // Opens the demuxer and the decoder of the source's best video stream. False when the source
  // cannot be opened or has no video stream that can be decoded.
  bool open_source() {
    set_io_deadline(kOpenTimeout);
    const bool opened = open_source_now();
    io_deadline_ = 0;
    return opened;
  }

  bool open_source_now() {
    format_ = avformat_alloc_context();
    if (format_ == nullptr) return false;
    format_->interrupt_callback.callback = &SoftPipeline::interrupted;
    format_->interrupt_callback.opaque = this;
    AVDictionary* options = source_options(config_.input, kind_);
    const int opened = avformat_open_input(&format_, config_.input.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (opened < 0) {
      format_ = nullptr;  // freed by avformat_open_input on failure
      return false;
    }
    if (avformat_find_stream_info(format_, nullptr) < 0) return false;
    const AVCodec* decoder = nullptr;
    stream_index_ = av_find_best_stream(format_, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
    if (stream_index_ < 0 || decoder == nullptr) return false;
    const AVCodecParameters* par = format_->streams[stream_index_]->codecpar;
    if (par->width <= 0 || par->height <= 0) return false;
    codec_ = avcodec_alloc_context3(decoder);
    if (codec_ == nullptr || avcodec_parameters_to_context(codec_, par) < 0) return false;
    codec_->thread_count = kDecoderThreads;
    // No low-delay flag for live sources: the decoder already gives a picture out as soon as
    // it is complete when the stream declares no reordering (the common camera stream), and
    // forcing it would put the pictures of a camera that sends B-frames out of order.
    // Direct decoding works with H.264, whose decoder writes a picture only while decoding it
    // (other decoders may touch reference pictures later, e.g. to draw their edges).
    if (codec_->codec_id == AV_CODEC_ID_H264) {
      codec_->opaque = this;
      codec_->get_buffer2 = &SoftPipeline::get_buffer;
    }
    if (avcodec_open2(codec_, decoder, nullptr) < 0) return false;
    input_ended_ = false;
    return true;
  }

  void close_source() {
    avcodec_free_context(&codec_);
    avformat_close_input(&format_);
    stream_index_ = -1;
  }

  // Back to the start of the source for the next pass: a seek where the source allows it,
  // otherwise opening it again (live streams, raw files without an index).
  bool restart_source() {
    AVStream* stream = format_->streams[stream_index_];
    const int64_t start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
    if (av_seek_frame(format_, stream_index_, start, AVSEEK_FLAG_BACKWARD) >= 0) {
      avcodec_flush_buffers(codec_);
      input_ended_ = false;
      return true;
    }
    close_source();
    return !stop_ && open_source();
  }

  // The next decoded picture of the source into `frame`; false at the end of a source that does
  // not loop (or loops without a single decodable frame in a pass), or on Stop.
  bool next_frame(AVFrame* frame, AVPacket* packet) {
    int failures = 0;  // consecutive decoder errors while draining
    while (!stop_ && codec_ != nullptr) {
      int result = avcodec_receive_frame(codec_, frame);
      if (result == 0) {
        ++pass_frames_;
        return true;
      }
      if (result == AVERROR_EOF) {
        if (!lost_.empty()) {
          // A network source broke and the decoder has given up what it held: reopen it.
          const std::string reason = std::move(lost_);
          lost_.clear();
          if (!reconnect(reason)) return false;
          continue;
        }
        if (!config_.loop || pass_frames_ == 0) return false;
        if (!restart_source()) return false;
        loops_.fetch_add(1, std::memory_order_release);
        pass_frames_ = 0;
        continue;
      }
      if (result != AVERROR(EAGAIN)) {
        dropped_.fetch_add(1, std::memory_order_release);
        if (input_ended_ && ++failures > 64) return false;
      }
      if (input_ended_) continue;
      const bool network = kind_ != SourceKind::kFile;
      if (network) set_io_deadline(kStallTimeout);
      result = av_read_frame(format_, packet);
      if (network) io_deadline_ = 0;
      if (result == AVERROR(EAGAIN)) {
        sleep_until(Clock::now() + std::chrono::milliseconds(5));
        continue;
      }
      if (result < 0 && network) lost_ = read_error_reason(result, io_expired_, "no data for 2 s");
      if (result < 0) {
        // End of input (or a source that broke off): drain what the decoder still holds.
        input_ended_ = true;
        avcodec_send_packet(codec_, nullptr);
        continue;
      }
      if (packet->stream_index == stream_index_) {
        result = avcodec_send_packet(codec_, packet);
        if (result < 0 && result != AVERROR(EAGAIN)) {
          dropped_.fetch_add(1, std::memory_order_release);
        }
      }
      av_packet_unref(packet);
    }
    return false;
  }

  // Reopens a network source that broke, waiting between attempts, until it opens or Stop. The
  // decoder has given up the pictures it held by then; the new one starts from the source's
  // next key frame.
  bool reconnect(const std::string& reason) {
    qzllm::Logger::logf(qzllm::LogLevel::Warning, __FILE__, __LINE__, "pipeline",
                        "Source %s lost (%s), reconnecting", shown_input_.c_str(),
                        qzllm::mask_credentials(reason).c_str());
    const Clock::time_point lost = Clock::now();
    close_source();
    Backoff backoff;
    for (;;) {
      if (!sleep_until(Clock::now() + backoff.next())) return false;
      bool opened;
      {
        QuietFfmpegLog quiet;  // every attempt fails the same way; the line above said why
        opened = open_source();
      }
      if (opened) break;
      close_source();
      if (stop_) return false;
    }
    const double away = std::chrono::duration<double>(Clock::now() - lost).count();
    qzllm::Logger::logf(qzllm::LogLevel::Info, __FILE__, __LINE__, "pipeline",
                        "Source %s back after %.1f s", shown_input_.c_str(), away);
    since_anchor_ = 0;  // a paced source starts a new schedule
    return true;
  }

  // Converts and scales the picture into the device image, writing its planes through their
  // card addresses.
  bool convert(const AVFrame* frame, QzImage& image) {
    bool full_range = frame->color_range == AVCOL_RANGE_JPEG;
    const AVPixelFormat source =
        plain_format(static_cast<AVPixelFormat>(frame->format), &full_range);
    if (sws_ == nullptr || sws_width_ != frame->width || sws_height_ != frame->height ||
        sws_format_ != source || sws_full_range_ != full_range) {
      sws_freeContext(sws_);
      sws_ = make_scaler(frame->width, frame->height, source, full_range,
                         static_cast<int>(output_.width), static_cast<int>(output_.height),
                         av_format_of(output_.format));
      if (sws_ == nullptr) return false;
      sws_width_ = frame->width;
      sws_height_ = frame->height;
      sws_format_ = source;
      sws_full_range_ = full_range;
    }
    uint8_t* planes[4] = {nullptr, nullptr, nullptr, nullptr};
    int strides[4] = {0, 0, 0, 0};
    CardMemory& memory = CardMemory::instance();
    const size_t count = output_.format == PixelFormat::kNV12 ? 2 : 1;
    for (size_t p = 0; p < count; ++p) {
      const size_t rows = p == 0 ? output_.height : (output_.height + 1) / 2;
      const uint64_t stride = image.stride(p);
      planes[p] = memory.resolve(image.physical_address(p), stride * rows);
      if (planes[p] == nullptr || stride > static_cast<uint64_t>(INT32_MAX)) return false;
      strides[p] = static_cast<int>(stride);
    }
    sws_scale(sws_, frame->data, frame->linesize, 0, frame->height, planes, strides);
    for (size_t p = 0; p < count; ++p) memory.mark_written(image.physical_address(p));
    return true;
  }

  // A frame for the consumer once fewer than the limit are out: `slot` itself (a picture the
  // decoder wrote into the pool), or else any free frame. Marked as the consumer's; -1 on Stop.
  int acquire_slot(int slot = -1) {
    std::unique_lock<std::mutex> lock(pool_->mutex);
    for (;;) {
      if (pool_->consumers < pool_->consumer_limit) {
        if (slot >= 0) {
          pool_->slots[slot].consumer = true;
          ++pool_->consumers;
          return slot;
        }
        for (size_t i = 0; i < pool_->slots.size(); ++i) {
          Slot& s = pool_->slots[i];
          if (!s.consumer && !s.decoder) {
            s.consumer = true;
            ++pool_->consumers;
            return static_cast<int>(i);
          }
        }
        if (pool_->slots.size() < pool_->slot_limit) {
          lock.unlock();
          const bool grown = grow_pool();
          lock.lock();
          if (grown) continue;
        }
      }
      if (stop_) return -1;
      pool_->cond.wait_for(lock, kPoolWait);
    }
  }

  void release_slot(int slot) {
    {
      std::lock_guard<std::mutex> lock(pool_->mutex);
      pool_->slots[slot].consumer = false;
      --pool_->consumers;
    }
    pool_->cond.notify_all();
  }

  // Delivers a picture decoded into the pool as it is: its chroma planes (`frame`'s) interleaved
  // into the frame's U/V plane.
  void finish_direct(const AVFrame* frame, QzImage& image) {
    CardMemory& memory = CardMemory::instance();
    const size_t rows = (output_.height + 1) / 2, pairs = (output_.width + 1) / 2;
    const uint64_t stride = image.stride(1);
    uint8_t* uv = memory.resolve(image.physical_address(1), stride * rows);
    for (size_t r = 0; r < rows; ++r)
      interleave(frame->data[1] + r * frame->linesize[1], frame->data[2] + r * frame->linesize[2],
                 uv + r * stride, pairs);
    memory.mark_written(image.physical_address(0));
  }

  // Sleeps until `deadline` or Stop; false on Stop.
  bool sleep_until(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(stop_mutex_);
    return !stop_cond_.wait_until(lock, deadline, [this] { return stop_.load(); });
  }

  // Live-camera pacing: frame k after the anchor is due at anchor + k periods, absolute times so
  // that rounding never accumulates.
  void pace() {
    const Clock::time_point now = Clock::now();
    if (since_anchor_ > 0) {
      const auto offset =
          std::chrono::nanoseconds(std::llround(static_cast<double>(since_anchor_) * 1e9 / fps_));
      const Clock::time_point deadline = anchor_ + offset;
      if (now <= deadline + kLateReset) {
        sleep_until(deadline);
        ++since_anchor_;
        return;
      }
    }
    anchor_ = now;
    since_anchor_ = 1;
  }

  void run() {
    pthread_setname_np(pthread_self(), "qz-decoder");
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    while (frame != nullptr && packet != nullptr && !stop_ && !stalled_) {
      if (primed_ != nullptr) {
        av_frame_move_ref(frame, primed_);
        av_frame_free(&primed_);
      } else if (!next_frame(frame, packet)) {
        break;
      }
      // A stalled decoder stops delivering and does nothing else until Stop.
      if (fault("decoder.stall")) {
        stalled_ = true;
        break;
      }
      const int direct = direct_slot(frame);
      const int slot = acquire_slot(direct);
      if (slot < 0) break;
      std::shared_ptr<QzImage> image = pool_->slots[slot].image;
      bool converted = true;
      if (direct >= 0)
        finish_direct(frame, *image);
      else
        converted = convert(frame, *image);
      av_frame_unref(frame);
      if (!converted) {
        release_slot(slot);
        dropped_.fetch_add(1, std::memory_order_release);
        continue;
      }
      QZCL_VIDEO_FRAME_T& record = QzImageAccess::MutableQzFrame(*image);
      record.frame_index = static_cast<uint32_t>(next_index_);
      record.seq_num = next_index_;
      record.pts_us =
          static_cast<uint64_t>(std::llround(static_cast<double>(next_index_) * 1e6 / fps_));
      if (config_.realtime && kind_ != SourceKind::kLive) pace();
      if (stop_) {
        release_slot(slot);
        break;
      }
      deliver(slot, std::move(image));
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    if (stalled_) {
      std::unique_lock<std::mutex> lock(stop_mutex_);
      stop_cond_.wait(lock, [this] { return stop_.load(); });
    }
  }

  void deliver(int slot, std::shared_ptr<QzImage> image) {
    // The consumer's reference returns the frame to the pool when its last copy goes.
    std::shared_ptr<FramePool> pool = pool_;
    QzImage* raw = image.get();
    std::shared_ptr<QzImage> out(raw, [pool, image, slot](QzImage*) {
      {
        std::lock_guard<std::mutex> lock(pool->mutex);
        pool->slots[slot].consumer = false;
        --pool->consumers;
      }
      pool->cond.notify_all();
    });
    image.reset();
    ++next_index_;
    decoded_.fetch_add(1, std::memory_order_release);
    std::lock_guard<std::mutex> lock(callback_mutex_);
    if (!callback_) return;
    try {
      callback_(std::move(out));
    } catch (const std::exception& e) {
      QZLLM_LOGF(qzllm::LogLevel::Error, "decode pipeline: frame callback failed: %s", e.what());
    } catch (...) {
      QZLLM_LOGF(qzllm::LogLevel::Error, "decode pipeline: frame callback failed");
    }
  }

  PipelineConfig config_;                // as given to Open; controlling thread
  SourceKind kind_ = SourceKind::kFile;  // of config_.input, fixed at Open
  std::string shown_input_;              // config_.input with its password masked, for the log
  ImageDescriptor output_;               // geometry of the delivered frames, fixed at Open
  double fps_ = kFallbackFps;            // source frame rate: pacing and presentation times
  bool opened_ = false;                  // Open succeeded and Close has not run; controlling thread

  // Owned by the pipeline thread while it runs, by the controlling thread otherwise.
  AVFormatContext* format_ = nullptr;  // demuxer of the source
  AVCodecContext* codec_ = nullptr;    // decoder of its video stream
  int stream_index_ = -1;              // the video stream inside `format_`
  bool input_ended_ = false;           // the demuxer is exhausted; the decoder is draining
  AVFrame* primed_ = nullptr;          // a file's first picture, decoded at Open; null once used
  uint64_t pass_frames_ = 0;           // frames decoded in the current pass of the source
  SwsContext* sws_ = nullptr;          // conversion into the output geometry
  int sws_width_ = 0;                  // source geometry `sws_` was made for
  int sws_height_ = 0;
  AVPixelFormat sws_format_ = AV_PIX_FMT_NONE;
  bool sws_full_range_ = false;
  uint64_t next_index_ = 0;    // number of the next delivered frame
  Clock::time_point anchor_;   // pacing: when frame 0 of the schedule was due
  uint64_t since_anchor_ = 0;  // pacing: frames delivered on the current schedule
  bool stalled_ = false;       // decoder.stall fired; nothing more is delivered
  std::string lost_;  // why a network source broke, while the decoder drains before reopening

  // How every frame of the pool is laid out in its allocation; fixed at Open.
  struct SlotLayout {
    size_t size = 0;             // bytes of one frame's allocation
    size_t offsets[2] = {0, 0};  // Y (or packed) and U/V
    ImageDescriptor descriptor;  // the delivered picture
    bool nv12 = false;           // two planes delivered
    bool direct = false;         // the decoder may write into the frames
  };
  SlotLayout layout_;
  std::shared_ptr<FramePool> pool_;  // frames handed out; replaced at every Open
  std::thread thread_;  // pipeline thread; started and joined on the controlling thread

  std::atomic<bool> stop_{false};        // Stop was called; every wait and read gives up
  std::atomic<int64_t> io_deadline_{0};  // steady-clock ticks when blocking I/O gives up; 0: none
  std::atomic<bool> io_expired_{false};  // the last blocking call was cut off by io_deadline_
  std::mutex stop_mutex_;                // pairs with `stop_cond_`
  std::condition_variable stop_cond_;    // wakes pacing and stall waits on Stop

  std::mutex callback_mutex_;  // held while the callback runs
  FrameCallback callback_;     // receives every frame; may be empty

  std::atomic<uint64_t> decoded_{0};  // frames delivered
  std::atomic<uint64_t> dropped_{0};  // packets or pictures the decoder could not decode
  std::atomic<uint64_t> loops_{0};    // completed passes of a looping source
};

}  // namespace
}  // namespace softcard

namespace qzvsdk::pipeline {

std::unique_ptr<Pipeline> CreatePipeline() { return std::make_unique<softcard::SoftPipeline>(); }

}  // namespace qzvsdk::pipeline
