// Video SDK H.264 encoder fed with device images.
//
// Asynchronous: SubmitFrame queues the frame (a full queue refuses it) and an encoder thread of
// the SDK delivers every packet, in order, to the packet callback. The presentation time of a
// frame comes from its frame record (pts_us). Open/Start/Stop/Close and SetPacketCallback are
// called from one controlling thread; SubmitFrame from one submitting thread; GetStats from
// any thread. After Stop returns the callback runs no more.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "qzvsdk/common/image.h"

namespace qzvsdk::codec {

enum class Codec : int32_t { kNone = 0, kH264 = 1 };

// Encoder settings (64 bytes).
struct VideoEncoderSettings {
  Codec codec = Codec::kH264;
  int32_t width = 0;           // pixels of the coded picture
  int32_t height = 0;
  int32_t input_mode = 0;      // 0: frames arrive as device images
  double fps = 30.0;           // frame rate of the stream
  int32_t bitrate_kbps = 0;    // target bitrate, kbit/s
  int32_t gop = 60;            // frames per group of pictures
  int32_t rate_control = 2;    // 2: constant bitrate
  int32_t reserved[7] = {0, 0, 0, 0, 0, 0, 0};
};
static_assert(sizeof(VideoEncoderSettings) == 64, "encoder settings are 64 bytes");

// One encoded H.264 access unit (Annex B byte stream).
struct EncodedPacket {
  std::vector<uint8_t> data;  // moved along, never copied
  int64_t pts_us = 0;         // presentation time, microseconds
  int64_t dts_us = 0;         // decoding time, microseconds
  bool keyframe = false;
  uint64_t frame_index = 0;   // seq_num of the frame record
  // Codec configuration (SPS/PPS), filled on the first packet of a stream.
  std::vector<uint8_t> extradata;
};

struct EncoderStats {
  uint64_t submitted = 0;  // frames accepted by SubmitFrame
  uint64_t dropped = 0;    // frames refused by SubmitFrame
  uint64_t encoded = 0;    // frames turned into packets
};

class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;
  virtual bool Open(const VideoEncoderSettings& settings) = 0;
  virtual void Close() = 0;
  virtual bool Start() = 0;
  virtual void Stop() = 0;
  // Takes over one reference to the frame; false when it is refused (counted as dropped).
  virtual bool SubmitFrame(std::shared_ptr<common::QzImage> frame) = 0;
  virtual EncoderStats GetStats() const = 0;
  virtual void SetPacketCallback(std::function<void(EncodedPacket)> callback) = 0;
};

std::unique_ptr<VideoEncoder> CreateVideoEncoder();

}  // namespace qzvsdk::codec
