// PictureFrames: the frames of one picture (an image file or a video, anything libavformat
// opens) as the software card's decoder delivers them: every decoded picture converted and
// scaled with libswscale to 1920x1080 NV12, BT.601 limited range, by the same scaler settings as
// the decode pipeline, so that a model sees here exactly what it sees in a channel. Unlike the
// pipeline it reads as fast as it is asked, says where the source ends, and keeps each picture's
// own size, which the tool maps its results back to.
//
// Single-threaded: one thread owns a reader. Open failures throw std::runtime_error with a
// message that says what could not be done with the file.
#ifndef TRELVO_TOOLS_PICTURE_FRAMES_H
#define TRELVO_TOOLS_PICTURE_FRAMES_H

#include <cstdint>
#include <string>
#include <vector>

#include "video/frame_scaler.h"

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;

namespace trelvo {

// One frame of a picture, as the card's decoder makes it.
struct PictureFrame {
  int64_t index = 0;  // 0-based, in display order; decoded frames only
  int width = 0;      // the picture's own size
  int height = 0;
  std::vector<uint8_t> nv12;  // 1920x1080: luma rows, then interleaved U/V rows, no padding
};

class PictureFrames {
 public:
  static constexpr int kFrameWidth = 1920;
  static constexpr int kFrameHeight = 1080;

  // Opens `path` and its best video stream (a still image is a stream of one picture). Throws
  // when the file cannot be opened or holds nothing that can be decoded.
  explicit PictureFrames(const std::string& path);
  ~PictureFrames();
  PictureFrames(const PictureFrames&) = delete;
  PictureFrames& operator=(const PictureFrames&) = delete;

  // Whether the source is a single image (an image demuxer), not a video.
  bool still() const { return still_; }

  // Advances to the next decoded picture. With `convert` it is made a frame in `frame`;
  // without, only its index is set (skipped pictures cost no conversion). False at the end.
  // Pictures the decoder cannot decode are passed over, as the card's decoder drops them; they
  // take no index.
  bool next(PictureFrame& frame, bool convert = true);

 private:
  bool receive();  // one decoded picture into frame_, if the decoder has one
  bool convert_into(PictureFrame& frame);
  void release();

  bool still_ = false;
  bool draining_ = false;
  int64_t next_index_ = 0;
  int stream_index_ = -1;
  AVFormatContext* format_ = nullptr;
  AVCodecContext* codec_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  softcard::FrameScaler scaler_;  // the card decoder's conversion into the frame
};

}  // namespace trelvo

#endif  // TRELVO_TOOLS_PICTURE_FRAMES_H
