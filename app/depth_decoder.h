// Depth post-processing: the single output of a relative-depth model becomes a colour image of
// the placed frame's footprint, inverted so that near is bright, stretched between the 2nd and
// 98th percentiles and colour-mapped (inferno); invalid pixels are black.
//
// Stateless apart from per-thread scratch memory; safe on any thread. Throws std::runtime_error
// "Depth outputs", "Depth layout" or "Depth has no finite positive values".
#pragma once

#include <opencv2/core.hpp>
#include <vector>

#include "input_placement.h"
#include "qz_runner_base.h"

namespace trelvo {

cv::Mat decode_depth(const std::vector<qz_runner_tensor_t>& outputs, const InputPlacement& input);

// The placed frame's footprint in a map_width x map_height depth map of a model whose input is
// placed as `input` says: the region `decode_depth` colours (the size of its result). The
// placement must lie inside the input, as a run leaves it.
cv::Rect depth_footprint(int map_width, int map_height, const InputPlacement& input);

}  // namespace trelvo
