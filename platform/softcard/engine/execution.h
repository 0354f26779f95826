// Running a loaded model on the card buffers bound to an IO object.
//
// Presentation, as the card presents compiled models:
//  - a uint8 input is presented as it is, and fed to the network as it is (OpenCV turns 8-bit
//    input blobs into floats itself);
//  - a float input of shape [1, 3, H, W] is presented as uint8 [1, H, W, 3], packed RGB; at
//    execute the packed bytes are spread into a float NCHW blob in one pass (channel c of the
//    blob is byte c of each pixel), a blob made once at load and reused;
//  - any other float input is presented with its own shape, 4 bytes per element;
//  - every output is presented as float32 with its graph name and shape (elements x 4 bytes),
//    whatever its element type in the graph (OpenCV computes in float).
// One shape group per model.
//
// Buffers. Set-buffer calls check that the card range is live and holds the whole tensor; execute
// resolves every bound range again (a buffer may have been freed since), reads the inputs from
// card memory and writes every output into its bound card range.
//
// Threads: any thread with a current context. Different models execute concurrently; one
// model's executions are serialised by its mutex. The engine adds no threads of its own (the
// application limits OpenCV to one).
#pragma once

#include <cstdint>

#include "qzcl/qzcl_rt.h"

namespace softcard {

int32_t execute(uint64_t model_id, uint64_t context, uint32_t group, qzclrtEngineIO io_handle);

}  // namespace softcard
