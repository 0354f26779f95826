#include "video/frame_scaler.h"

extern "C" {
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace softcard {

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

// swscale's default matrix is BT.601. The ranges are set before the scaler is initialised: its
// shortcut for same-size YUV conversions ignores range and is chosen only when the ranges agree
// at that point.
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

}  // namespace softcard
