/*
 * Turns a video file into packed NV12 frames by reading packets from the container, feeding them
 * to the decoder and scaling each picture that comes out. The constructor opens everything and
 * fixes the output size; next() then loops, asking receive() for a finished picture before it
 * reads another packet. At the end of the file next() switches the decoder to draining and returns
 * what it still holds. The FFmpeg objects are owned through raw pointers, which release() frees
 * for the destructor and for a constructor that fails.
 */
#include "clip_reader.h"

#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace scene {
namespace {

void check(int code, const std::string& what) {
  if (code < 0) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof(text));
    throw std::runtime_error(what + ": " + text);
  }
}

}  // namespace

ClipReader::ClipReader(const std::string& path, int out_width, int out_height) {
  try {
    check(avformat_open_input(&format_, path.c_str(), nullptr, nullptr), "opening " + path);
    check(avformat_find_stream_info(format_, nullptr), "reading " + path);
    const AVCodec* codec = nullptr;
    stream_index_ = av_find_best_stream(format_, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    check(stream_index_, "no video stream in " + path);
    codec_ = avcodec_alloc_context3(codec);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (codec_ == nullptr || frame_ == nullptr || packet_ == nullptr)
      throw std::runtime_error("out of memory");
    const AVStream* stream = format_->streams[stream_index_];
    check(avcodec_parameters_to_context(codec_, stream->codecpar), "stream parameters");
    check(avcodec_open2(codec_, codec, nullptr), "opening the decoder");

    info_.codec = codec->name;
    const char* pix = av_get_pix_fmt_name(static_cast<AVPixelFormat>(stream->codecpar->format));
    info_.pixel_format = pix != nullptr ? pix : "";
    info_.width = stream->codecpar->width;
    info_.height = stream->codecpar->height;
    if (stream->avg_frame_rate.num > 0 && stream->avg_frame_rate.den > 0)
      info_.fps = av_q2d(stream->avg_frame_rate);
    out_width_ = out_width > 0 ? out_width : info_.width;
    out_height_ = out_height > 0 ? out_height : info_.height;
    if (out_width_ <= 0 || out_height_ <= 0 || out_width_ % 2 != 0 || out_height_ % 2 != 0)
      throw std::runtime_error("output size must be positive and even");
  } catch (...) {
    // The destructor does not run when the constructor throws, so whatever was opened so far is
    // freed here.
    release();
    throw;
  }
}

ClipReader::~ClipReader() { release(); }

void ClipReader::release() {
  sws_freeContext(sws_);
  sws_ = nullptr;
  av_packet_free(&packet_);
  av_frame_free(&frame_);
  avcodec_free_context(&codec_);
  avformat_close_input(&format_);
}

bool ClipReader::next(std::vector<uint8_t>& nv12) {
  while (true) {
    if (receive(nv12)) return true;
    if (draining_) return false;
    const int rc = av_read_frame(format_, packet_);
    if (rc == AVERROR_EOF) {
      // Flush: frames the decoder still holds (reordering) come out next.
      draining_ = true;
      check(avcodec_send_packet(codec_, nullptr), "decoding");
      continue;
    }
    check(rc, "reading a packet");
    if (packet_->stream_index == stream_index_) {
      // receive() has just reported that the decoder wants input, so the packet is not refused for
      // a full queue. It is unreferenced before the check so that a throw leaves nothing behind in
      // packet_.
      const int sent = avcodec_send_packet(codec_, packet_);
      av_packet_unref(packet_);
      check(sent, "decoding");
    } else {
      av_packet_unref(packet_);
    }
  }
}

bool ClipReader::receive(std::vector<uint8_t>& nv12) {
  const int rc = avcodec_receive_frame(codec_, frame_);
  // EAGAIN means more input is needed, EOF that draining is complete; next() tells them apart by
  // draining_.
  if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return false;
  check(rc, "decoding");
  // The scaler is reused while the picture size and format stay the same and rebuilt if they
  // change mid-stream.
  sws_ = sws_getCachedContext(sws_, frame_->width, frame_->height,
                              static_cast<AVPixelFormat>(frame_->format), out_width_, out_height_,
                              AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (sws_ == nullptr) throw std::runtime_error("no conversion to NV12");
  nv12.resize(static_cast<size_t>(out_width_) * out_height_ * 3 / 2);
  // At 640x360 the buffer has 345600 bytes: luma fills the first 230400, then come 180 chroma rows
  // of 320 U/V pairs, again 640 bytes each.
  uint8_t* planes[4] = {nv12.data(), nv12.data() + static_cast<size_t>(out_width_) * out_height_,
                        nullptr, nullptr};
  const int strides[4] = {out_width_, out_width_, 0, 0};
  sws_scale(sws_, frame_->data, frame_->linesize, 0, frame_->height, planes, strides);
  av_frame_unref(frame_);
  return true;
}

}  // namespace scene
