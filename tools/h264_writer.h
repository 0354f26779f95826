// Encodes packed BGR frames to an H.264 (libx264) video file with libavcodec/libavformat.
//
// Output is what every player accepts: 4:2:0 (yuv420p), BT.601 limited range (OpenCV's 4:2:0
// conversion, tagged as such in the stream), constant frame rate, container chosen from the
// file extension (.mp4, .mkv, .mov, .ts, ...). MP4 files get their index at the front.
//
// Single-threaded use: one thread owns a writer. Errors throw std::runtime_error.
#ifndef TRELVO_TOOLS_H264_WRITER_H
#define TRELVO_TOOLS_H264_WRITER_H

#include <cstdint>
#include <opencv2/core.hpp>
#include <string>

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct AVStream;

namespace scene {

struct EncodeSettings {
  int crf = 20;                     // x264 constant rate factor, 0 (lossless) to 51
  std::string preset = "veryfast";  // x264 preset name
  double keyframe_seconds = 2.0;    // distance between key frames
};

class H264Writer {
 public:
  // Opens `path` for frames of width x height (both even) at `fps` frames per second.
  H264Writer(const std::string& path, int width, int height, double fps,
             const EncodeSettings& settings = {});
  // Finishes the file if finish() was not called; errors are swallowed here.
  ~H264Writer();
  H264Writer(const H264Writer&) = delete;
  H264Writer& operator=(const H264Writer&) = delete;

  // Appends one frame (CV_8UC3, width x height); its time is the number of frames before it
  // divided by the frame rate.
  void write(const cv::Mat& bgr);
  // Drains the encoder and writes the container trailer; the file is complete afterwards.
  void finish();

  int64_t frames_written() const { return next_pts_; }

 private:
  void send(AVFrame* frame);  // null frame drains the encoder
  void close();

  int width_;
  int height_;
  AVFormatContext* format_ = nullptr;
  AVCodecContext* codec_ = nullptr;
  AVStream* stream_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  cv::Mat yuv_;  // I420 conversion buffer, reused
  int64_t next_pts_ = 0;
  bool finished_ = false;
};

}  // namespace scene

#endif  // TRELVO_TOOLS_H264_WRITER_H
