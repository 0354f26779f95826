// The YOLO26 decoding steps transcribed literally, with nothing skipped: every cell's logits
// searched, a stable sort of all candidates, the whole 1x32 by 32x(ph*pw) product per instance,
// a whole-plane crop and a bilinear resize of it to the whole model input. Too slow for a
// channel, and no part of the program: it is the yardstick that the decoder's unit test and the
// decoding benchmark (bench/model_decode_bench.cpp) hold the fast decoder (yolo26_decoder.cpp)
// to, bit for bit.
//
// The product is summed coefficient by coefficient in single precision, an order the fast
// decoder can keep; a library matrix product may hand the work to a BLAS whose order is its own.
//
// Stateless; any thread.
#pragma once

#include <opencv2/core.hpp>
#include <vector>

#include "detection.h"
#include "input_placement.h"
#include "qz_runner_base.h"

namespace trelvo::reference {

std::vector<qzpipeline::ai::Detection> decode_yolo26(const std::vector<qz_runner_tensor_t>& outputs,
                                                     const InputPlacement& input, cv::Mat& mask);

}  // namespace trelvo::reference
