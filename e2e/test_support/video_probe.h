// Test support: reads an encoded video file back with libavformat/libavcodec and reports what a
// player would see (codec, size, frame rate, frames, time stamps, pixels of chosen frames).
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace trelvo::testing {

struct VideoInfo {
  bool ok = false;    // the file opened and has a video stream
  std::string codec;  // e.g. "h264"
  int width = 0;
  int height = 0;
  double fps = 0;                   // average frame rate of the stream
  double duration = 0;              // seconds, as the container tells a player; 0 when unknown
  int64_t frames = 0;               // frames decoded
  std::vector<double> pts_seconds;  // presentation time of every decoded frame
  std::vector<cv::Mat> samples;     // BGR pictures of the frames asked for
};

// Decodes the whole file; `sample_frames` lists frame numbers to keep as BGR pictures.
VideoInfo probe_video(const std::string& path, const std::vector<int64_t>& sample_frames = {});

}  // namespace trelvo::testing
