// How the card's decoder converts a decoded picture into a delivered frame: libswscale, bilinear,
// into BT.601 limited range. Shared with the tools that must make the very frames the decoder
// makes (trelvo_infer's pictures), so the two cannot drift apart.
//
// Pure functions; any thread. A scaler belongs to the one thread that made it.
#pragma once

extern "C" {
#include <libavutil/pixfmt.h>
}

struct SwsContext;

namespace softcard {

// The deprecated full-range ("J") formats as their plain twin, setting `full_range` for them; a
// scaler told the J format itself would convert differently.
AVPixelFormat plain_format(AVPixelFormat format, bool* full_range);

// A scaler from `format` (a plain format, with its range) at width x height into `out_format` at
// out_width x out_height, limited range; null when libswscale cannot make it. The caller frees
// it with sws_freeContext.
SwsContext* make_scaler(int width, int height, AVPixelFormat format, bool full_range, int out_width,
                        int out_height, AVPixelFormat out_format);

}  // namespace softcard
