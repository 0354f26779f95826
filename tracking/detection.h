// Detection record: the one value type in which the model decoders, inference plugins, the
// tracker, the crossing counter and the drawing code exchange objects. Plain data, no behaviour;
// safe to copy between threads by value.
//
// The byte layout is also the layout of a plugin's result item across the shared-library
// boundary, so field order, widths and the absence of any other member are fixed (checked below).
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace qzpipeline {
namespace ai {

struct Detection {
  float x1;          // left edge, pixels of the analysed frame
  float y1;          // top edge
  float x2;          // right edge
  float y2;          // bottom edge
  float score;       // confidence, 0..1 for decoded detections
  int32_t class_id;  // index into the channel's class table
  int64_t track_id;  // track identity (>= 1); -1 = belongs to no track
};

static_assert(sizeof(Detection) == 32, "Detection must stay 32 bytes (plugin ABI)");
static_assert(offsetof(Detection, x1) == 0, "Detection layout");
static_assert(offsetof(Detection, y1) == 4, "Detection layout");
static_assert(offsetof(Detection, x2) == 8, "Detection layout");
static_assert(offsetof(Detection, y2) == 12, "Detection layout");
static_assert(offsetof(Detection, score) == 16, "Detection layout");
static_assert(offsetof(Detection, class_id) == 20, "Detection layout");
static_assert(offsetof(Detection, track_id) == 24, "Detection layout");
static_assert(std::is_standard_layout<Detection>::value, "Detection crosses a C ABI");
static_assert(std::is_trivially_copyable<Detection>::value, "Detection is copied as bytes");

}  // namespace ai
}  // namespace qzpipeline
