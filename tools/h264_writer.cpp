/*
 * Converts BGR frames to planar 4:2:0, encodes them with libx264 and muxes the packets into a
 * container. The constructor sets up muxer, encoder and one reusable frame, then writes the
 * header. write() fills that frame and passes it to send(), which moves the packets the encoder
 * has ready into the file. finish() drains the encoder and writes the trailer, so it must follow
 * the last write(). close() only frees resources.
 */
#include "h264_writer.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

namespace scene {
namespace {

std::string av_error(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof(text));
  return text;
}

void check(int code, const std::string& what) {
  if (code < 0) throw std::runtime_error(what + ": " + av_error(code));
}

}  // namespace

H264Writer::H264Writer(const std::string& path, int width, int height, double fps,
                       const EncodeSettings& settings)
    : width_(width), height_(height) {
  if (width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0)
    throw std::runtime_error("frame size must be positive and even");
  // Written as a negation so that NaN is refused too, since comparisons with NaN are false.
  if (!(fps > 0.0)) throw std::runtime_error("frame rate must be positive");
  try {
    check(avformat_alloc_output_context2(&format_, nullptr, nullptr, path.c_str()),
          "no container for " + path);
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (codec == nullptr) throw std::runtime_error("libx264 encoder not available");
    stream_ = avformat_new_stream(format_, nullptr);
    codec_ = avcodec_alloc_context3(codec);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (stream_ == nullptr || codec_ == nullptr || frame_ == nullptr || packet_ == nullptr)
      throw std::runtime_error("out of memory");

    const AVRational rate = av_d2q(fps, 100000);
    codec_->width = width;
    codec_->height = height;
    codec_->pix_fmt = AV_PIX_FMT_YUV420P;
    codec_->framerate = rate;
    // One tick lasts one frame: 29.97 fps becomes 2997/100 and the time base 100/2997, so
    // timestamps can simply count frames.
    codec_->time_base = av_inv_q(rate);
    // 2 s at 30 fps gives 60 frames. An interval that rounds to 0 is raised to 1, which makes
    // every picture a key frame.
    codec_->gop_size = std::max(1, static_cast<int>(std::lround(settings.keyframe_seconds * fps)));
    codec_->color_range = AVCOL_RANGE_MPEG;
    codec_->colorspace = AVCOL_SPC_SMPTE170M;
    codec_->color_primaries = AVCOL_PRI_SMPTE170M;
    codec_->color_trc = AVCOL_TRC_SMPTE170M;
    // Containers such as MP4 keep the codec parameters in their header, not in the stream. The
    // flag must be set before avcodec_open2 to take effect.
    if (format_->oformat->flags & AVFMT_GLOBALHEADER) codec_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    check(av_opt_set(codec_->priv_data, "preset", settings.preset.c_str(), 0),
          "x264 preset " + settings.preset);
    check(av_opt_set(codec_->priv_data, "profile", "high", 0), "x264 profile");
    check(av_opt_set_double(codec_->priv_data, "crf", settings.crf, 0), "x264 crf");
    check(avcodec_open2(codec_, codec, nullptr), "opening the H.264 encoder");
    check(avcodec_parameters_from_context(stream_->codecpar, codec_), "stream parameters");
    // This is only a request: avformat_write_header may choose another time base, which is why
    // send() rescales each packet.
    stream_->time_base = codec_->time_base;
    stream_->avg_frame_rate = rate;
    stream_->r_frame_rate = rate;

    if (!(format_->oformat->flags & AVFMT_NOFILE))
      check(avio_open(&format_->pb, path.c_str(), AVIO_FLAG_WRITE), "opening " + path);
    AVDictionary* options = nullptr;
    av_dict_set(&options, "movflags", "+faststart", 0);
    const int rc = avformat_write_header(format_, &options);
    // The muxer leaves options it did not use in the dictionary, so it is freed before the check
    // can throw.
    av_dict_free(&options);
    check(rc, "writing the header of " + path);

    frame_->format = AV_PIX_FMT_YUV420P;
    frame_->width = width;
    frame_->height = height;
    frame_->color_range = AVCOL_RANGE_MPEG;
    frame_->colorspace = AVCOL_SPC_SMPTE170M;
    check(av_frame_get_buffer(frame_, 0), "frame buffer");
  } catch (...) {
    close();
    throw;
  }
}

H264Writer::~H264Writer() {
  if (!finished_) {
    try {
      // The destructor runs only after a complete construction, so the header is already written
      // and a trailer may follow.
      finish();
    } catch (const std::exception&) {
      // A destructor cannot report; callers that care call finish() themselves.
    }
  }
  close();
}

void H264Writer::write(const cv::Mat& bgr) {
  if (finished_) throw std::runtime_error("write after finish");
  if (bgr.type() != CV_8UC3 || bgr.cols != width_ || bgr.rows != height_)
    throw std::runtime_error("frame must be 8-bit BGR of the opened size");
  cv::cvtColor(bgr, yuv_, cv::COLOR_BGR2YUV_I420);
  // The encoder may still hold a reference to the previous picture's buffer; writing into it
  // directly would alter a queued frame.
  check(av_frame_make_writable(frame_), "frame buffer");
  // I420 from OpenCV: the Y plane, then the U plane, then the V plane, each packed.
  const uint8_t* src = yuv_.data;
  // Rows are copied one by one because linesize may exceed the width for alignment.
  for (int y = 0; y < height_; ++y)
    std::copy(src + y * width_, src + (y + 1) * width_, frame_->data[0] + y * frame_->linesize[0]);
  // At 640x360, U starts at byte 230400 and V at 288000, each plane being 320x180.
  src += width_ * height_;
  const int cw = width_ / 2;
  const int ch = height_ / 2;
  for (int plane = 1; plane <= 2; ++plane) {
    for (int y = 0; y < ch; ++y)
      std::copy(src + y * cw, src + (y + 1) * cw,
                frame_->data[plane] + y * frame_->linesize[plane]);
    src += cw * ch;
  }
  frame_->pts = next_pts_++;
  send(frame_);
}

void H264Writer::finish() {
  if (finished_) return;
  // Set before the work so that a failed finish() is not tried again by the destructor.
  finished_ = true;
  send(nullptr);
  check(av_write_trailer(format_), "writing the trailer");
}

void H264Writer::send(AVFrame* frame) {
  check(avcodec_send_frame(codec_, frame), "encoding");
  while (true) {
    const int rc = avcodec_receive_packet(codec_, packet_);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
    check(rc, "encoding");
    av_packet_rescale_ts(packet_, codec_->time_base, stream_->time_base);
    packet_->stream_index = stream_->index;
    // The muxer takes over the packet's reference and leaves packet_ blank, ready for the next
    // round.
    check(av_interleaved_write_frame(format_, packet_), "writing a packet");
  }
}

void H264Writer::close() {
  // The file handle is stored inside format_, so it must be closed before the context is freed.
  // Freeing the context also frees stream_, which is therefore only reset.
  if (format_ != nullptr && !(format_->oformat->flags & AVFMT_NOFILE) && format_->pb != nullptr)
    avio_closep(&format_->pb);
  av_packet_free(&packet_);
  av_frame_free(&frame_);
  avcodec_free_context(&codec_);
  avformat_free_context(format_);
  format_ = nullptr;
  stream_ = nullptr;
}

}  // namespace scene
