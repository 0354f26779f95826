// The YOLO26 decoding steps transcribed literally, with nothing skipped: every cell's logits
// searched, a stable sort of all candidates, the whole 1x32 by 32x(ph*pw) product per instance,
// a whole-plane crop and a bilinear resize of it to the whole model input. Too slow for a
// channel; it is the yardstick that the benchmark and the unit test hold the fast decoder
// (app/yolo26_decoder.cpp) to, bit for bit.
//
// The product is summed coefficient by coefficient in single precision, an order the fast
// decoder can keep; a library matrix product may hand the work to a BLAS whose order is its own.
//
// Stateless; any thread.
#pragma once

#include <opencv2/core.hpp>
#include <vector>

#include "detection.h"
#include "qz_runner_base.h"
#include "tensor_model.h"

namespace trelvo::reference {

std::vector<qzpipeline::ai::Detection> decode_yolo26(const std::vector<qz_runner_tensor_t>& outputs,
                                                     const InputPlacement& input, cv::Mat& mask);

}  // namespace trelvo::reference
