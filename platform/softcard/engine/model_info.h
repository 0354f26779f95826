// What the neural engine knows of a model before it builds the network: the graph's inputs and
// outputs read from the ONNX bytes (names, element types, shapes, graph order), how each input is
// presented to the application and fed to the network, and, for a model the card cannot take,
// the reason in words.
//
// Pure functions on bytes and values; any thread. The engine (engine.cpp) fills in the shapes of
// outputs that only a run can tell, and checks the declared ones against a run, at load.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "qzcl/qzcl_rt.h"

namespace softcard {

// How execute hands an input's card bytes to the network.
enum class Feed {
  kAsIs,            // uint8 or float tensor in its own shape, wrapped without a copy
  kPackedToPlanar,  // packed RGB bytes spread into the float NCHW blob
};

struct TensorInfo {
  std::string name;
  std::vector<int> net_shape;     // shape of the blob fed to the network (inputs)
  int cv_type = CV_32F;           // element type of that blob (inputs)
  Feed feed = Feed::kAsIs;        // inputs only
  qzclrtEngineIODims dims{};      // presented dimensions
  uint64_t elements = 0;          // presented elements
  uint64_t size = 0;              // presented bytes
  std::vector<int64_t> declared;  // outputs: declared dimensions, 0 where symbolic
  bool shape_known = true;        // outputs: false until a run has measured the shape
};

// What the engine knows of a model; immutable once the load has finished.
struct ModelInfo {
  std::vector<TensorInfo> inputs;   // graph order, initializers excluded
  std::vector<TensorInfo> outputs;  // graph order
  uint64_t model_bytes = 0;         // size of the model file
};

// A tensor may not be larger than the runner's signed 32-bit size field.
constexpr uint64_t kMaxTensorBytes = 0x7fffffffull;

// Reads the graph's inputs and outputs from the model bytes. 0, or QZCLRT_ERR_BAD_MODEL with
// `reason` saying why in a sentence that names the input or output concerned.
int32_t describe(const uint8_t* data, uint64_t size, ModelInfo* info, std::string* reason);

// Presented dimensions and sizes of a tensor of `dims` with elements of `element_size` bytes;
// false (and nothing set) when it would pass kMaxTensorBytes or a dimension is not positive.
bool set_dims(TensorInfo* t, const std::vector<int64_t>& dims, uint64_t element_size);

// "[1, 3, 640, 640]"; 0 stands for a symbolic dimension and prints as "?".
std::string shape_text(const std::vector<int64_t>& dims);

}  // namespace softcard
