// YOLO26 detection and instance-segmentation decoding: the ten output tensors of a
// segmentation model (three heads of box, class and mask-coefficient tensors, then the mask
// prototypes) become at most 30 detections in frame pixels and a colour image of their masks.
//
// Stateless apart from per-thread scratch memory; safe on any thread. Throws std::runtime_error
// with the layout messages of the decoder ("YOLO26 seg requires 10 output tensors", ...).
#pragma once

#include <opencv2/core.hpp>
#include <vector>

#include "detection.h"
#include "input_placement.h"
#include "qz_runner_base.h"

namespace trelvo {

// Decodes `outputs` (host mirrors of a run with placement `input`). On return `mask` holds a
// resized_height x resized_width BGR image, black but for the kept instances painted in their
// class colours; on a throw `mask` is unchanged. Detections come in ranked order, track_id -1.
// With `instances`, it also receives one 8-bit mask per detection, in the same order and of the
// same size as `mask`: 255 where that instance's own mask is, whatever painted over it later.
std::vector<qzpipeline::ai::Detection> decode_yolo26(const std::vector<qz_runner_tensor_t>& outputs,
                                                     const InputPlacement& input, cv::Mat& mask,
                                                     std::vector<cv::Mat>* instances = nullptr);

}  // namespace trelvo
