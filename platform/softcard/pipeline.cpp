// The software card's decode pipeline: any source libavformat opens (files, rtsp://, http://,
// udp://), decoded with libavcodec and converted with libswscale straight into pooled device
// images, delivered like a live camera.
//
// Threads: Open/Close/Start/Stop/SetFrameCallback on the controlling thread; GetStats anywhere.
// One pipeline thread per started pipeline reads, decodes, converts, paces and calls the frame
// callback. Frames come from a fixed pool made at Open: a frame goes back to the pool when its
// last outside reference is released (on whatever thread does that), and the pipeline thread
// waits for a free frame rather than allocating, re-checking Stop while it waits.
//
// Frame records: every delivered frame carries its number (frame_index, seq_num: frames
// delivered since Open, across passes of a looping source) and a presentation time in
// microseconds taken from that number at the source's frame rate, so the time keeps growing
// across passes and one pass of N frames spans exactly N frame periods.
#include "qzvsdk/pipeline/pipeline.h"

#include <pthread.h>

#include <algorithm>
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

#include "card_memory.h"
#include "faults.h"
#include "video_encoder.h"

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

// Frames in flight when the configuration does not say: the application holds at most seven
// (its newest frame, a render queue of four, one frame in each of its two threads), so eight
// keep the decoder going without allocating.
constexpr int kDefaultPoolSize = 8;
constexpr int kMaxPoolSize = 64;
// One decoding thread per source: every source already decodes on its own pipeline thread, and
// frame threading costs extra work per frame once the cores are busy with several streams.
constexpr int kDecoderThreads = 1;
// How long opening a source (probing included) may take before it counts as unopenable.
constexpr auto kOpenTimeout = std::chrono::seconds(15);
// A paced source more than this late (a slow consumer, a network hiccup) restarts its schedule
// from now instead of delivering the backlog in a burst.
constexpr auto kLateReset = std::chrono::milliseconds(100);
// Waits for a free frame re-check Stop at least this often.
constexpr auto kPoolWait = std::chrono::milliseconds(50);
// Frame rate of a source that does not state a usable one.
constexpr double kFallbackFps = 30.0;

// Device images the pipeline hands out, shared with the deleters of delivered frames, which may
// run after the pipeline is gone.
struct FramePool {
  std::mutex mutex;                              // guards `busy`
  std::condition_variable cond;                  // a frame came back, or Stop
  std::vector<std::shared_ptr<QzImage>> images;  // fixed at Open
  std::vector<bool> busy;                        // the frame is out with a consumer
};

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
  SoftPipeline() { quiet_ffmpeg_log(); }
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
    ImageAllocationOptions options;
    options.name = "DecodedFrame";
    pool_ = std::make_shared<FramePool>();
    for (int i = 0; i < pool_size; ++i) {
      std::shared_ptr<QzImage> image = QzImage::Create(descriptor, options);
      if (image == nullptr) {
        Close();
        return false;
      }
      pool_->images.push_back(std::move(image));
    }
    pool_->busy.assign(pool_->images.size(), false);
    next_index_ = 0;
    pass_frames_ = 0;
    stalled_ = false;
    decoded_ = 0;
    dropped_ = 0;
    loops_ = 0;
    opened_ = true;
    return true;
  }

  void Close() override {
    Stop();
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
  // Blocking I/O gives up when Stop is called, and opening gives up after kOpenTimeout.
  static int interrupted(void* opaque) {
    auto* self = static_cast<SoftPipeline*>(opaque);
    if (self->stop_.load(std::memory_order_acquire)) return 1;
    const int64_t deadline = self->open_deadline_.load(std::memory_order_acquire);
    return deadline != 0 && Clock::now().time_since_epoch().count() > deadline ? 1 : 0;
  }

  // Opens the demuxer and the decoder of the source's best video stream. False when the source
  // cannot be opened or has no video stream that can be decoded.
  bool open_source() {
    open_deadline_ = (Clock::now() + kOpenTimeout).time_since_epoch().count();
    const bool opened = open_source_now();
    open_deadline_ = 0;
    return opened;
  }

  bool open_source_now() {
    format_ = avformat_alloc_context();
    if (format_ == nullptr) return false;
    format_->interrupt_callback.callback = &SoftPipeline::interrupted;
    format_->interrupt_callback.opaque = this;
    if (avformat_open_input(&format_, config_.input.c_str(), nullptr, nullptr) < 0) {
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
      result = av_read_frame(format_, packet);
      if (result == AVERROR(EAGAIN)) {
        sleep_until(Clock::now() + std::chrono::milliseconds(5));
        continue;
      }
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

  // A free frame of the pool, marked busy; -1 on Stop.
  int acquire_slot() {
    std::unique_lock<std::mutex> lock(pool_->mutex);
    for (;;) {
      for (size_t i = 0; i < pool_->busy.size(); ++i) {
        if (!pool_->busy[i]) {
          pool_->busy[i] = true;
          return static_cast<int>(i);
        }
      }
      if (stop_) return -1;
      pool_->cond.wait_for(lock, kPoolWait);
    }
  }

  void release_slot(int slot) {
    std::lock_guard<std::mutex> lock(pool_->mutex);
    pool_->busy[slot] = false;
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
      if (!next_frame(frame, packet)) break;
      // A stalled decoder stops delivering and does nothing else until Stop.
      if (fault("decoder.stall")) {
        stalled_ = true;
        break;
      }
      const int slot = acquire_slot();
      if (slot < 0) break;
      std::shared_ptr<QzImage> image = pool_->images[slot];
      const bool converted = convert(frame, *image);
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
      if (config_.realtime) pace();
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
        pool->busy[slot] = false;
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
      std::fprintf(stderr, "decode pipeline: frame callback failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "decode pipeline: frame callback failed\n");
    }
  }

  PipelineConfig config_;      // as given to Open; controlling thread
  ImageDescriptor output_;     // geometry of the delivered frames, fixed at Open
  double fps_ = kFallbackFps;  // source frame rate: pacing and presentation times
  bool opened_ = false;        // Open succeeded and Close has not run; controlling thread

  // Owned by the pipeline thread while it runs, by the controlling thread otherwise.
  AVFormatContext* format_ = nullptr;  // demuxer of the source
  AVCodecContext* codec_ = nullptr;    // decoder of its video stream
  int stream_index_ = -1;              // the video stream inside `format_`
  bool input_ended_ = false;           // the demuxer is exhausted; the decoder is draining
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

  std::shared_ptr<FramePool> pool_;  // frames handed out; replaced at every Open
  std::thread thread_;  // pipeline thread; started and joined on the controlling thread

  std::atomic<bool> stop_{false};          // Stop was called; every wait and read gives up
  std::atomic<int64_t> open_deadline_{0};  // steady-clock ticks when opening gives up; 0: none
  std::mutex stop_mutex_;                  // pairs with `stop_cond_`
  std::condition_variable stop_cond_;      // wakes pacing and stall waits on Stop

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
