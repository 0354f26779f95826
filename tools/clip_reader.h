// Decodes the first video stream of a file with libavformat/libavcodec and hands out every frame
// as packed NV12 (luma plane, then interleaved U/V), scaled with libswscale to a chosen size.
// Used by the tests of the scene generator and of the detection plugins to look at real encoded
// video the way the software card's decoder presents it.
//
// Single-threaded use: one thread owns a reader. Errors throw std::runtime_error.
#ifndef TRELVO_TOOLS_CLIP_READER_H
#define TRELVO_TOOLS_CLIP_READER_H

#include <cstdint>
#include <string>
#include <vector>

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace scene {

// What the file says about its video stream.
struct ClipInfo {
  std::string codec;         // decoder name, e.g. "h264"
  std::string pixel_format;  // e.g. "yuv420p"
  int width = 0;             // coded picture width
  int height = 0;            // coded picture height
  double fps = 0.0;          // average frame rate, 0 when unknown
};

class ClipReader {
 public:
  // Opens `path`. Frames come out at out_width x out_height (even); 0 keeps the clip's size.
  explicit ClipReader(const std::string& path, int out_width = 0, int out_height = 0);
  ~ClipReader();
  ClipReader(const ClipReader&) = delete;
  ClipReader& operator=(const ClipReader&) = delete;

  const ClipInfo& info() const { return info_; }
  int out_width() const { return out_width_; }
  int out_height() const { return out_height_; }

  // Next frame in display order into `nv12` (resized to out_width * out_height * 3 / 2 bytes,
  // rows packed without padding); false once the stream is exhausted.
  bool next(std::vector<uint8_t>& nv12);

 private:
  bool receive(std::vector<uint8_t>& nv12);  // one decoded frame, if the decoder has one
  void release();

  ClipInfo info_;
  int out_width_ = 0;
  int out_height_ = 0;
  int stream_index_ = -1;
  bool draining_ = false;
  AVFormatContext* format_ = nullptr;
  AVCodecContext* codec_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  SwsContext* sws_ = nullptr;
};

}  // namespace scene

#endif  // TRELVO_TOOLS_CLIP_READER_H
