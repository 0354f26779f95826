// InputPlacement: a model input's size and where a frame was placed inside it. The model wrapper
// fills it (the size when it loads the model, the placement on every run); the decoders read it
// to map outputs back to frame pixels.
//
// A plain value; whoever holds one owns it.
#pragma once

#include <cstdint>

namespace trelvo {

struct InputPlacement {
  int32_t input_width = 0;     // model input width
  int32_t input_height = 0;    // model input height
  float scale = 1.0f;          // frame-to-model scale
  int32_t pad_x = 0;           // left offset of the placed frame, model pixels
  int32_t pad_y = 0;           // top offset of the placed frame
  int32_t resized_width = 0;   // width of the placed frame
  int32_t resized_height = 0;  // height of the placed frame
};

}  // namespace trelvo
