#include "picture_frames.h"

#include <cstring>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace trelvo {
namespace {

std::string av_error(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof(text));
  return text;
}

// Image demuxers: "image2" for files named by extension, "<codec>_pipe" for those recognised by
// their content. A numbered pattern (img%03d.png) makes image2 read a sequence: a video.
bool image_demuxer(const AVFormatContext* format, const std::string& path) {
  const std::string name = format->iformat->name;
  const bool pipe = name.size() > 5 && name.compare(name.size() - 5, 5, "_pipe") == 0;
  return pipe || (name == "image2" && path.find('%') == std::string::npos);
}

}  // namespace

PictureFrames::PictureFrames(const std::string& path) {
  try {
    int rc = avformat_open_input(&format_, path.c_str(), nullptr, nullptr);
    if (rc < 0) {
      format_ = nullptr;  // freed by avformat_open_input on failure
      throw std::runtime_error("cannot open: " + av_error(rc));
    }
    rc = avformat_find_stream_info(format_, nullptr);
    if (rc < 0) throw std::runtime_error("cannot read: " + av_error(rc));
    const AVCodec* decoder = nullptr;
    stream_index_ = av_find_best_stream(format_, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
    if (stream_index_ < 0 || decoder == nullptr)
      throw std::runtime_error("no picture or video stream that can be decoded");
    const AVCodecParameters* par = format_->streams[stream_index_]->codecpar;
    if (par->width <= 0 || par->height <= 0) throw std::runtime_error("the picture has no size");
    codec_ = avcodec_alloc_context3(decoder);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (codec_ == nullptr || frame_ == nullptr || packet_ == nullptr)
      throw std::runtime_error("out of memory");
    if (avcodec_parameters_to_context(codec_, par) < 0 ||
        avcodec_open2(codec_, decoder, nullptr) < 0)
      throw std::runtime_error(std::string("cannot start the ") + decoder->name + " decoder");
    still_ = image_demuxer(format_, path);
  } catch (...) {
    release();
    throw;
  }
}

PictureFrames::~PictureFrames() { release(); }

void PictureFrames::release() {
  scaler_.reset();
  av_packet_free(&packet_);
  av_frame_free(&frame_);
  avcodec_free_context(&codec_);
  avformat_close_input(&format_);
}

bool PictureFrames::next(PictureFrame& frame, bool convert) {
  // Decoder errors are passed over as the card's decoder passes them; a decoder that only fails
  // once its input has ended would otherwise never let go.
  int failures = 0;
  while (true) {
    const int rc = avcodec_receive_frame(codec_, frame_);
    if (rc == 0) {
      frame.width = frame_->width;
      frame.height = frame_->height;
      const bool converted = !convert || convert_into(frame);
      av_frame_unref(frame_);
      if (!converted) continue;  // a geometry the scaler refuses: dropped, like a bad picture
      frame.index = next_index_++;
      return true;
    }
    if (rc == AVERROR_EOF) return false;
    if (rc != AVERROR(EAGAIN) && draining_ && ++failures > 64) return false;
    if (draining_) continue;
    const int read = av_read_frame(format_, packet_);
    if (read < 0) {
      // End of input (or a file that breaks off): the decoder gives out what it still holds.
      draining_ = true;
      avcodec_send_packet(codec_, nullptr);
      continue;
    }
    if (packet_->stream_index == stream_index_) avcodec_send_packet(codec_, packet_);
    av_packet_unref(packet_);
  }
}

// The decoder's own scaler; the decode pipeline's test of this reader holds the two to the same
// bytes.
bool PictureFrames::convert_into(PictureFrame& frame) {
  constexpr size_t kLuma = static_cast<size_t>(kFrameWidth) * kFrameHeight;
  frame.nv12.resize(kLuma * 3 / 2);
  uint8_t* const planes[4] = {frame.nv12.data(), frame.nv12.data() + kLuma, nullptr, nullptr};
  const int strides[4] = {kFrameWidth, kFrameWidth, 0, 0};
  return scaler_.scale(frame_, kFrameWidth, kFrameHeight, AV_PIX_FMT_NV12, planes, strides);
}

}  // namespace trelvo
