// The decode pipeline's frames: a bounded pool of device images that delivered frames come from
// and return to, and the picture buffers that direct decoding lends the decoder out of it.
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
// Threads: made at Open on the controlling thread; from Start on, the pipeline thread asks for
// frames and picture buffers and grows the pool (only it does). A frame goes back to the pool
// when its last outside reference is released and a picture buffer when the decoder lets go of
// it, on whatever thread does that: both may outlive the pipeline, so they hold the pool by
// shared pointer. `mutex_` guards the flags of the frames and blocks and the counts.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "qzvsdk/common/image.h"
#include "video/stop_signal.h"

struct AVCodecContext;
struct AVFrame;

namespace softcard {

class FramePool : public std::enable_shared_from_this<FramePool> {
 public:
  // A pool of `frames` frames in flight in the geometry of `output` (format, width and height
  // set; strides of 0 take the packed ones), with the frames a steady stream keeps busy already
  // made; null when card memory is short. The rest of the bound is made by the pipeline thread
  // only when a stream's reference structure or a load peak first needs it.
  static std::shared_ptr<FramePool> make(const qzvsdk::common::ImageDescriptor& output,
                                         size_t frames);
  ~FramePool();
  FramePool(const FramePool&) = delete;
  FramePool& operator=(const FramePool&) = delete;

  // The decoder may write pictures into the frames.
  bool direct() const { return layout_.direct; }

  // Chroma blocks made up front for a decoder that holds `held` pictures at once (a file's first
  // picture tells), up to the decoder's bound; a live stream's are made as its first pictures
  // need them.
  void prepare_chroma(size_t held);

  // Decoder side (the pipeline thread, which runs the decoder).
  // A picture buffer out of a free frame of the pool, when `frame` can become a delivered frame
  // as it is; false to leave it to the decoder's own buffers.
  bool decoder_buffer(AVCodecContext* codec, AVFrame* frame);
  // The frame a decoded picture can be delivered from as it is: decoded into the pool, at the
  // output size, limited range, not cropped from its top or left. -1 otherwise.
  int direct_slot(const AVFrame* frame) const;
  // Delivers a picture decoded into the pool as it is: its chroma planes interleaved into the
  // frame's U/V plane.
  void finish_direct(const AVFrame* frame, qzvsdk::common::QzImage& image) const;

  // Consumer side (the pipeline thread).
  // A frame for the consumer once fewer than the limit are out: `slot` itself (a picture the
  // decoder wrote into the pool), or else any free frame. Marked as the consumer's; -1 on Stop.
  int acquire(int slot, const StopSignal& stop);
  // Gives back a frame acquire handed out that was never delivered.
  void release(int slot);
  qzvsdk::common::QzImage& image(int slot) { return *slots_[slot].image; }
  // The acquired frame for the consumer: its last reference returns it to the pool.
  std::shared_ptr<qzvsdk::common::QzImage> hand_out(int slot);
  // Wakes a wait for a free frame (Stop).
  void wake();

 private:
  // One frame of the pool: a card allocation holding the delivered picture, for direct decoding
  // with the padding rows the decoder writes under its luma plane (which starts at `base`).
  struct Slot {
    std::shared_ptr<qzvsdk::common::QzImage> image;  // the picture; owns the allocation
    uint8_t* base = nullptr;                         // host memory of the allocation
    size_t size = 0;                                 // bytes of the allocation
    bool consumer = false;  // out with the consumer, or being filled for it (guarded by mutex_)
    bool decoder = false;   // a picture buffer of the decoder (guarded by mutex_)
  };

  // Direct decoding: the planar U and V the decoder writes for one picture, one card allocation.
  struct ChromaBlock {
    uint64_t address = 0;                     // the allocation, released with the pool
    uint8_t* planes[2] = {nullptr, nullptr};  // U, V
    bool busy = false;                        // a picture buffer of the decoder (guarded by mutex_)
  };

  // How every frame of the pool is laid out in its allocation; fixed at make.
  struct Layout {
    size_t size = 0;                             // bytes of one frame's allocation
    size_t offsets[2] = {0, 0};                  // Y (or packed) and U/V
    qzvsdk::common::ImageDescriptor descriptor;  // the delivered picture
    bool nv12 = false;                           // two planes delivered
    bool direct = false;                         // the decoder may write into the frames
  };

  // The decoder's hold on a frame or a chroma block, released with its picture buffer.
  struct DecoderHold {
    std::shared_ptr<FramePool> pool;
    size_t index;
  };
  static void release_decoder_frame(void* opaque, uint8_t*);
  static void release_decoder_chroma(void* opaque, uint8_t*);

  FramePool() = default;
  bool grow();
  bool grow_chroma();
  int acquire_chroma();

  Layout layout_;
  std::mutex mutex_;              // guards the flags of the slots and blocks, and both counts
  std::condition_variable cond_;  // a frame came back, or Stop
  // Reserved at make for every frame of the bound (entries never move); grown only by the
  // pipeline thread, under `mutex_`, so other threads index it safely while holding the mutex.
  std::vector<Slot> slots_;
  size_t slot_limit_ = 0;        // frames the pool may grow to
  size_t consumer_limit_ = 0;    // frames in flight at most
  size_t consumers_ = 0;         // slots out with the consumer
  size_t decoder_limit_ = 0;     // picture buffers the decoder may hold
  size_t decoders_ = 0;          // slots the decoder holds
  int linesize_[3] = {0, 0, 0};  // direct decoding: strides of Y, U and V; 0 when unavailable
  int rows_ = 0;                 // direct decoding: luma rows the decoder may write
  // Direct decoding: reserved at make for kDecoderFrames blocks (entries never move), appended
  // only by the pipeline thread (or Open, before it runs) under `mutex_`.
  std::vector<ChromaBlock> chroma_;
  size_t chroma_plane_ = 0;  // bytes of one chroma plane, padding included
};

}  // namespace softcard
