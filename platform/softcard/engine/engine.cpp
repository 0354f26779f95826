// Neural engine of the software card: ONNX models executed with OpenCV's DNN module.
//
// Reading a model. The model bytes are read twice: libonnx gives the graph's inputs and outputs
// in graph order with their names, element types and shapes (model_info.h: OpenCV keeps no
// element types and lists outputs alphabetically), and OpenCV builds the network from the same
// bytes. Then every model runs once on zero inputs, before anything is presented: outputs
// declared with symbolic dimensions take the shape the run gives, and a declared shape the run
// does not give is refused, so that nobody sizes buffers or announces a shape the network does
// not produce. Before that run, the memory its layers' results take at the model's input size
// (their shapes, as OpenCV works them out) must stay within kMaxWorkingBytes: a model that would
// eat the machine is refused instead of run. A refused model gives QZCLRT_ERR_BAD_MODEL and one
// logger line (error level, standard error) saying why, naming the input or output concerned;
// OpenCV's own diagnostics are silenced (qzclrtEngineInit) and their substance, the exception it
// throws, goes into that line.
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
// Handles. Model ids, IO infos, IO objects and engine contexts are tagged numbers from one
// counter, never reused and never dereferenced: every call looks its handle up in the registry,
// so a stale or invented handle is an error result. An IO info and the IO objects made from it
// share the model's immutable description, so they stay usable (for queries) after the model is
// unloaded; executing needs the live model.
//
// Buffers. Set-buffer calls check that the card range is live and holds the whole tensor; execute
// resolves every bound range again (a buffer may have been freed since), reads the inputs from
// card memory and writes every output into its bound card range.
//
// Threads. Any thread with a current context may call anything. The registry mutex guards the
// handle maps and is held only for lookups. Different models execute concurrently; one model's
// executions are serialised by its own mutex, because cv::dnn::Net is not re-entrant. An IO
// object's bindings are guarded by its own mutex; execute takes the model's mutex, then the IO
// object's. The engine adds no threads of its own (the application limits OpenCV to one).
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/dnn.hpp>
#include <regex>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/model_info.h"
#include "faults/faults.h"
#include "logger.h"
#include "memory/card_memory.h"
#include "memory/runtime.h"
#include "qzcl/qzcl_rt.h"

namespace softcard {
namespace {

std::atomic<bool> g_engine_ready{false};  // qzclrtEngineInit has succeeded once
std::atomic<int32_t> g_vnpu_kind{0};      // kind given to the last successful initialisation

// Preconditions of every engine call after the initialisation.
int32_t engine_guard() {
  if (!has_current_context()) return QZCLRT_ERR_NO_CONTEXT;
  if (!g_engine_ready.load()) return QZCLRT_ERR_NOT_INIT;
  return 0;
}

// ---- Loaded models, IO objects, registry ----

struct LoadedModel {
  std::shared_ptr<const ModelInfo> info;  // immutable, shared with IO infos and IO objects
  std::atomic<uint32_t> affinity{1};      // mask stored by qzclrtEngineSetAffinity

  std::mutex mutex;  // serialises execution; guards everything below
  cv::dnn::Net net;
  std::vector<cv::String> input_names;     // graph input names, in order
  std::vector<cv::String> output_names;    // graph output names, in order
  std::vector<cv::Mat> feeds;              // per input: the planar blob, or a header on card bytes
  std::vector<const uint8_t*> feed_hosts;  // host bytes each header wraps (null: none yet)
  std::vector<uint8_t*> output_hosts;      // resolved output ranges of the current execute
  std::vector<cv::Mat> results;            // network outputs of the last execute
};

struct Binding {
  uint64_t address = 0;  // card address, 0 = not bound
  uint64_t size = 0;     // bytes given when bound
};

struct IoObject {
  std::shared_ptr<const ModelInfo> info;  // the model this IO object was made for
  std::mutex mutex;                       // guards the bindings
  std::vector<Binding> inputs;
  std::vector<Binding> outputs;
};

// Tags keep the kinds of handle apart and make invented small numbers fail to resolve.
constexpr uint64_t kModelTag = 0x00A1ull << 48;
constexpr uint64_t kIoInfoTag = 0x00A2ull << 48;
constexpr uint64_t kIoTag = 0x00A3ull << 48;
constexpr uint64_t kContextTag = 0x00A4ull << 48;

struct Registry {
  std::mutex mutex;  // guards everything below
  std::unordered_map<uint64_t, std::shared_ptr<LoadedModel>> models;
  std::unordered_map<uint64_t, std::shared_ptr<const ModelInfo>> io_infos;
  std::unordered_map<uint64_t, std::shared_ptr<IoObject>> ios;
  std::unordered_map<uint64_t, uint64_t> contexts;  // engine context -> its model id
  uint64_t next = 1;                                // number of the next handle

  uint64_t issue(uint64_t tag) { return tag | next++; }
};

Registry& registry() {
  static Registry* state = new Registry();  // never destroyed: threads may end after exit
  return *state;
}

uint64_t handle_value(const void* handle) { return reinterpret_cast<uintptr_t>(handle); }

std::shared_ptr<LoadedModel> find_model(uint64_t id) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.models.find(id);
  return it == r.models.end() ? nullptr : it->second;
}

std::shared_ptr<const ModelInfo> find_io_info(qzclrtEngineIOInfo handle) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.io_infos.find(handle_value(handle));
  return it == r.io_infos.end() ? nullptr : it->second;
}

std::shared_ptr<IoObject> find_io(qzclrtEngineIO handle) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.ios.find(handle_value(handle));
  return it == r.ios.end() ? nullptr : it->second;
}

// ---- Loading ----

// What the intermediate results of one model may take, by the sum of its layers' outputs at its
// input size (OpenCV reuses some of that memory, so the sum is an upper bound): far above a
// detector or depth network at a camera's resolution, below what makes a host swap.
constexpr double kMaxWorkingBytes = 16.0 * 1024 * 1024 * 1024;

std::string gib(double bytes) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f GiB", bytes / (1024.0 * 1024.0 * 1024.0));
  return text;
}

// Logs why a model is refused; gives the refusal's result.
int32_t refuse(const std::string& reason) {
  qzllm::Logger::logf(qzllm::LogLevel::Error, __FILE__, __LINE__, "load_model", "model refused: %s",
                      reason.c_str());
  return QZCLRT_ERR_BAD_MODEL;
}

// The substance of an OpenCV exception, without its source paths, error codes and function
// names: "Node [TopK@ai.onnx]:(onnx_node!/TopK) parse error: Can't create layer ... of type
// "TopK"".
std::string opencv_reason(const cv::Exception& e) {
  static const std::regex location(R"(OpenCV\([^)]*\) \S+:\d+: error: \([^)]*\) ?)");
  static const std::regex function(R"( in function '[^']*')");
  static const std::regex quotes(R"((^|\n)> ?)");
  static const std::regex spaces(R"(\s+)");
  std::string text = std::regex_replace(e.err, location, "");
  text = std::regex_replace(text, function, "");
  text = std::regex_replace(text, quotes, " ");
  text = std::regex_replace(text, spaces, " ");
  const size_t first = text.find_first_not_of(' ');
  const size_t last = text.find_last_not_of(' ');
  return first == std::string::npos ? std::string("no message")
                                    : text.substr(first, last - first + 1);
}

// Dimensions of size 1 left out: OpenCV 4.6 keeps no one-dimensional blobs (it gives [N] as
// [N, 1]), so a declared and a computed shape are compared without them.
std::vector<int64_t> without_ones(const std::vector<int64_t>& dims) {
  std::vector<int64_t> kept;
  for (int64_t d : dims)
    if (d != 1) kept.push_back(d);
  return kept;
}

// Settles output `t` against what the trial run computed: a declared shape must be the
// computed one (up to dimensions of size 1) and stays what is presented; symbolic dimensions
// take the computed values. False with a reason otherwise.
bool settle_output(TensorInfo* t, const cv::Mat& result, std::string* reason) {
  const std::string name = "output \"" + t->name + "\"";
  const std::vector<int64_t> computed(result.size.p, result.size.p + result.dims);
  if (result.depth() != CV_32F) {
    *reason = name + ": the network computes elements of OpenCV depth " +
              std::to_string(result.depth()) + ", not float32";
    return false;
  }
  if (t->shape_known) {
    if (without_ones(t->declared) != without_ones(computed)) {
      *reason = name + " is declared " + shape_text(t->declared) + " but the network computes " +
                shape_text(computed);
      return false;
    }
    return true;
  }
  std::vector<int64_t> presented = computed;
  if (t->declared.size() == computed.size()) {
    for (size_t d = 0; d < computed.size(); ++d) {
      if (t->declared[d] != 0 && t->declared[d] != computed[d]) {
        *reason = name + " is declared " + shape_text(t->declared) + " but the network computes " +
                  shape_text(computed);
        return false;
      }
    }
  } else if (t->declared.size() == 1) {
    presented = {static_cast<int64_t>(result.total())};  // [N] that OpenCV gives as [N, 1]
  } else {
    *reason = name + " is declared with rank " + std::to_string(t->declared.size()) +
              " but the network computes " + shape_text(computed);
    return false;
  }
  if (!set_dims(t, presented, 4)) {
    *reason =
        name + " computes " + shape_text(presented) + ", more than the 2 GiB a tensor may take";
    return false;
  }
  t->shape_known = true;
  return true;
}

// Runs the network once on zero inputs, first making sure its intermediate results fit, then
// settles every output against the run. False with a reason when the model cannot be used.
bool trial_run(LoadedModel& model, ModelInfo& info, std::string* reason) {
  // OpenCV's own getMemoryConsumption sums in 32 bits and wraps at 4 GiB, so the layers'
  // shapes are added up here.
  std::vector<cv::dnn::MatShape> shapes;
  for (const TensorInfo& t : info.inputs) shapes.push_back(t.net_shape);
  std::vector<int> layers;
  std::vector<std::vector<cv::dnn::MatShape>> in_shapes, out_shapes;
  model.net.getLayersShapes(shapes, layers, in_shapes, out_shapes);
  double bytes = 0;
  for (const auto& outputs : out_shapes) {
    for (const cv::dnn::MatShape& shape : outputs) {
      double elements = 1;
      for (int d : shape) elements *= d;
      bytes += elements * sizeof(float);
    }
  }
  if (bytes > kMaxWorkingBytes) {
    *reason = "its intermediate results would take " + gib(bytes) +
              " at its input size; the software card runs models needing up to " +
              gib(kMaxWorkingBytes);
    return false;
  }
  for (size_t i = 0; i < info.inputs.size(); ++i) {
    const TensorInfo& t = info.inputs[i];
    model.net.setInput(cv::Mat(t.net_shape, t.cv_type, cv::Scalar(0)), model.input_names[i]);
  }
  model.net.forward(model.results, model.output_names);
  if (model.results.size() != info.outputs.size()) {
    *reason = "the network gives " + std::to_string(model.results.size()) + " outputs for " +
              std::to_string(info.outputs.size()) + " graph outputs";
    return false;
  }
  for (size_t j = 0; j < info.outputs.size(); ++j) {
    if (!settle_output(&info.outputs[j], model.results[j], reason)) return false;
  }
  return true;
}

int32_t load_model(const uint8_t* data, uint64_t size, uint64_t* model_id) {
  auto info = std::make_shared<ModelInfo>();
  std::string reason;
  if (describe(data, size, info.get(), &reason) != 0) return refuse(reason);
  auto model = std::make_shared<LoadedModel>();
  try {
    model->net =
        cv::dnn::readNetFromONNX(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
    if (model->net.empty()) return refuse("OpenCV 4.6 builds an empty network from it");
  } catch (const cv::Exception& e) {
    return refuse("OpenCV 4.6 cannot import it: " + opencv_reason(e));
  } catch (const std::exception& e) {
    return refuse(std::string("OpenCV 4.6 cannot import it: ") + e.what());
  } catch (...) {
    return refuse("OpenCV 4.6 cannot import it");
  }
  try {
    model->net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    model->net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    for (const TensorInfo& t : info->inputs) model->input_names.push_back(t.name);
    for (const TensorInfo& t : info->outputs) {
      // Execute asks the network for its outputs by graph name.
      if (model->net.getLayerId(t.name) < 0) {
        return refuse("output \"" + t.name +
                      "\" is no layer of the network OpenCV built (a graph input or a constant "
                      "cannot be an output)");
      }
      model->output_names.push_back(t.name);
    }
    if (!trial_run(*model, *info, &reason)) return refuse(reason);
    for (const TensorInfo& t : info->inputs) {
      if (t.feed == Feed::kPackedToPlanar)
        model->feeds.emplace_back(t.net_shape, CV_32F);
      else
        model->feeds.emplace_back();
    }
  } catch (const cv::Exception& e) {
    return refuse("it fails its trial run at load: " + opencv_reason(e));
  } catch (const std::exception& e) {
    return refuse(std::string("it fails its trial run at load: ") + e.what());  // bad_alloc too
  } catch (...) {
    return refuse("it fails its trial run at load");
  }
  model->feed_hosts.assign(info->inputs.size(), nullptr);
  model->output_hosts.assign(info->outputs.size(), nullptr);
  model->info = std::move(info);

  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  *model_id = r.issue(kModelTag);
  r.models.emplace(*model_id, std::move(model));
  return 0;
}

// Whole file, or false when it cannot be read.
bool read_file(const char* path, std::vector<uint8_t>* bytes) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  bytes->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return !file.bad();
}

// Model bytes of a card range.
const uint8_t* card_bytes(const void* dev_buf, uint64_t size) {
  return CardMemory::instance().resolve(reinterpret_cast<uint64_t>(dev_buf), size);
}

// ---- Execution ----

#if CV_SIMD128
// Sixteen bytes as sixteen floats.
inline void store_as_floats(float* dst, const cv::v_uint8x16& bytes) {
  cv::v_uint16x8 lo, hi;
  cv::v_expand(bytes, lo, hi);
  cv::v_uint32x4 a, b, c, d;
  cv::v_expand(lo, a, b);
  cv::v_expand(hi, c, d);
  cv::v_store(dst, cv::v_cvt_f32(cv::v_reinterpret_as_s32(a)));
  cv::v_store(dst + 4, cv::v_cvt_f32(cv::v_reinterpret_as_s32(b)));
  cv::v_store(dst + 8, cv::v_cvt_f32(cv::v_reinterpret_as_s32(c)));
  cv::v_store(dst + 12, cv::v_cvt_f32(cv::v_reinterpret_as_s32(d)));
}
#endif

// Spreads packed RGB bytes into the three float planes of an NCHW blob, in one pass. The
// compiler does not vectorise a stride-3 byte-to-float loop for the baseline instruction set, so
// whole blocks of sixteen pixels go through OpenCV's portable vector operations (about three
// times faster at 640x640).
void packed_to_planar(const uint8_t* packed, size_t pixels, float* planes) {
  float* r = planes;
  float* g = planes + pixels;
  float* b = planes + 2 * pixels;
  size_t p = 0;
#if CV_SIMD128
  for (; p + 16 <= pixels; p += 16) {
    cv::v_uint8x16 red, green, blue;
    cv::v_load_deinterleave(packed + 3 * p, red, green, blue);
    store_as_floats(r + p, red);
    store_as_floats(g + p, green);
    store_as_floats(b + p, blue);
  }
#endif
  for (const uint8_t* src = packed + 3 * p; p < pixels; ++p, src += 3) {
    r[p] = src[0];
    g[p] = src[1];
    b[p] = src[2];
  }
}

// Runs `model` on the buffers bound in `io`. Caller holds model.mutex and io.mutex.
int32_t execute_locked(LoadedModel& model, IoObject& io) {
  const ModelInfo& info = *model.info;
  CardMemory& memory = CardMemory::instance();
  // Resolve every range first, so that a freed buffer fails before any work is done.
  for (size_t j = 0; j < info.outputs.size(); ++j) {
    const Binding& b = io.outputs[j];
    model.output_hosts[j] =
        b.address == 0 ? nullptr : memory.resolve(b.address, info.outputs[j].size);
    if (model.output_hosts[j] == nullptr) return QZCLRT_ERR_BAD_ADDRESS;
  }
  for (size_t i = 0; i < info.inputs.size(); ++i) {
    const TensorInfo& t = info.inputs[i];
    const Binding& b = io.inputs[i];
    const uint8_t* host = b.address == 0 ? nullptr : memory.resolve(b.address, t.size);
    if (host == nullptr) return QZCLRT_ERR_BAD_ADDRESS;
    if (t.feed == Feed::kPackedToPlanar) {
      packed_to_planar(host, t.elements / 3, model.feeds[i].ptr<float>());
    } else if (model.feed_hosts[i] != host) {
      // A header on the card bytes, remade only when the binding moves.
      model.feeds[i] = cv::Mat(t.net_shape, t.cv_type, const_cast<uint8_t*>(host));
      model.feed_hosts[i] = host;
    }
    model.net.setInput(model.feeds[i], model.input_names[i]);
  }
  model.net.forward(model.results, model.output_names);
  if (model.results.size() != info.outputs.size()) return QZCLRT_ERR_EXECUTE;
  for (size_t j = 0; j < info.outputs.size(); ++j) {
    const cv::Mat& result = model.results[j];
    const TensorInfo& t = info.outputs[j];
    if (result.type() != CV_32F || result.total() != t.elements || !result.isContinuous())
      return QZCLRT_ERR_EXECUTE;
    std::memcpy(model.output_hosts[j], result.data, t.size);
    memory.mark_written(io.outputs[j].address);
  }
  return 0;
}

int32_t execute(uint64_t model_id, uint64_t context, uint32_t group, qzclrtEngineIO io_handle) {
  if (const int32_t rc = engine_guard()) return rc;
  if (fault("engine.execute")) return QZCLRT_ERR_INJECTED;
  if (group != 0) return QZCLRT_ERR_BAD_ARGUMENT;
  std::shared_ptr<LoadedModel> model;
  std::shared_ptr<IoObject> io;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto m = r.models.find(model_id);
    auto c = r.contexts.find(context);
    auto i = r.ios.find(handle_value(io_handle));
    if (m == r.models.end() || c == r.contexts.end() || c->second != model_id || i == r.ios.end())
      return QZCLRT_ERR_BAD_ARGUMENT;
    model = m->second;
    io = i->second;
  }
  if (io->info != model->info) return QZCLRT_ERR_BAD_ARGUMENT;  // IO made for another model
  std::lock_guard<std::mutex> model_lock(model->mutex);
  std::lock_guard<std::mutex> io_lock(io->mutex);
  try {
    return execute_locked(*model, *io);
  } catch (...) {
    return QZCLRT_ERR_EXECUTE;
  }
}

// ---- Queries on IO infos and IO objects ----

const TensorInfo* tensor(const ModelInfo& info, bool input, uint32_t index) {
  const std::vector<TensorInfo>& list = input ? info.inputs : info.outputs;
  return index < list.size() ? &list[index] : nullptr;
}

int32_t index_by_name(qzclrtEngineIOInfo handle, bool input, const char* name) {
  if (const int32_t rc = engine_guard()) return rc;
  auto info = find_io_info(handle);
  if (info == nullptr || name == nullptr) return QZCLRT_ERR_BAD_ARGUMENT;
  const std::vector<TensorInfo>& list = input ? info->inputs : info->outputs;
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].name == name) return static_cast<int32_t>(i);
  return QZCLRT_ERR_BAD_ARGUMENT;
}

uint64_t size_by_index(qzclrtEngineIOInfo handle, bool input, uint32_t group, uint32_t index) {
  if (engine_guard() != 0 || group != 0) return 0;
  auto info = find_io_info(handle);
  const TensorInfo* t = info ? tensor(*info, input, index) : nullptr;
  return t ? t->size : 0;
}

// The name lives as long as the model's description: while the IO info, one of its IO objects
// or the model itself exists.
const char* name_by_index(qzclrtEngineIOInfo handle, bool input, uint32_t index) {
  if (engine_guard() != 0) return nullptr;
  auto info = find_io_info(handle);
  const TensorInfo* t = info ? tensor(*info, input, index) : nullptr;
  return t ? t->name.c_str() : nullptr;
}

int32_t dims_by_index(qzclrtEngineIOInfo handle, bool input, uint32_t group, uint32_t index,
                      qzclrtEngineIODims* dims) {
  if (const int32_t rc = engine_guard()) return rc;
  auto info = find_io_info(handle);
  const TensorInfo* t = info ? tensor(*info, input, index) : nullptr;
  if (t == nullptr || dims == nullptr || group != 0) return QZCLRT_ERR_BAD_ARGUMENT;
  *dims = t->dims;
  return 0;
}

int32_t set_buffer(qzclrtEngineIO handle, bool input, uint32_t index, const void* dev_addr,
                   uint64_t size) {
  if (const int32_t rc = engine_guard()) return rc;
  auto io = find_io(handle);
  const TensorInfo* t = io ? tensor(*io->info, input, index) : nullptr;
  if (t == nullptr || size < t->size) return QZCLRT_ERR_BAD_ARGUMENT;
  const uint64_t address = reinterpret_cast<uint64_t>(dev_addr);
  if (CardMemory::instance().resolve(address, t->size) == nullptr) return QZCLRT_ERR_BAD_ADDRESS;
  std::lock_guard<std::mutex> lock(io->mutex);
  (input ? io->inputs : io->outputs)[index] = Binding{address, size};
  return 0;
}

int32_t set_buffer_by_name(qzclrtEngineIO handle, bool input, const char* name,
                           const void* dev_addr, uint64_t size) {
  if (const int32_t rc = engine_guard()) return rc;
  auto io = find_io(handle);
  if (io == nullptr || name == nullptr) return QZCLRT_ERR_BAD_ARGUMENT;
  const std::vector<TensorInfo>& list = input ? io->info->inputs : io->info->outputs;
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].name == name)
      return set_buffer(handle, input, static_cast<uint32_t>(i), dev_addr, size);
  return QZCLRT_ERR_BAD_ARGUMENT;
}

int32_t get_buffer(qzclrtEngineIO handle, bool input, uint32_t index, void** dev_addr,
                   uint64_t* size) {
  if (const int32_t rc = engine_guard()) return rc;
  auto io = find_io(handle);
  if (io == nullptr || dev_addr == nullptr || size == nullptr ||
      tensor(*io->info, input, index) == nullptr)
    return QZCLRT_ERR_BAD_ARGUMENT;
  std::lock_guard<std::mutex> lock(io->mutex);
  const Binding& b = (input ? io->inputs : io->outputs)[index];
  *dev_addr = reinterpret_cast<void*>(b.address);
  *size = b.size;
  return 0;
}

int32_t get_buffer_by_name(qzclrtEngineIO handle, bool input, const char* name, void** dev_addr,
                           uint64_t* size) {
  if (const int32_t rc = engine_guard()) return rc;
  auto io = find_io(handle);
  if (io == nullptr || name == nullptr) return QZCLRT_ERR_BAD_ARGUMENT;
  const std::vector<TensorInfo>& list = input ? io->info->inputs : io->info->outputs;
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].name == name)
      return get_buffer(handle, input, static_cast<uint32_t>(i), dev_addr, size);
  return QZCLRT_ERR_BAD_ARGUMENT;
}

// ---- Usage and model type of models not loaded ----

uint64_t io_bytes(const ModelInfo& info) {
  uint64_t bytes = 0;
  for (const TensorInfo& t : info.inputs) bytes += t.size;
  for (const TensorInfo& t : info.outputs) bytes += t.size;
  return bytes;
}

// Host memory: the model file (weights); card memory: its IO buffers (outputs whose shape only a
// run at load would tell count as nothing).
int32_t usage_of(const uint8_t* data, uint64_t size, int64_t* sys_size, int64_t* cmm_size) {
  if (data == nullptr || sys_size == nullptr || cmm_size == nullptr) return QZCLRT_ERR_BAD_ARGUMENT;
  ModelInfo info;
  std::string reason;  // queries refuse silently; only a load says why
  if (const int32_t rc = describe(data, size, &info, &reason)) return rc;
  *sys_size = static_cast<int64_t>(info.model_bytes);
  *cmm_size = static_cast<int64_t>(io_bytes(info));
  return 0;
}

int32_t type_of(const uint8_t* data, uint64_t size, int32_t* model_type) {
  if (data == nullptr || model_type == nullptr) return QZCLRT_ERR_BAD_ARGUMENT;
  ModelInfo info;
  std::string reason;
  if (const int32_t rc = describe(data, size, &info, &reason)) return rc;
  *model_type = 0;  // one kind of model: a plain network
  return 0;
}

}  // namespace

bool engine_initialised() { return g_engine_ready.load(); }

// OpenCV writes its own diagnostics (the ONNX importer's "[ERROR:0@0.05] global ..." lines)
// straight to standard error, and 4.6 has no hook to take them elsewhere. The engine says why it
// refuses a model through the logger instead, from the exception OpenCV throws, so OpenCV's lines
// are silenced unless the user asks for them with OPENCV_LOG_LEVEL.
void silence_opencv_diagnostics() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (std::getenv("OPENCV_LOG_LEVEL") == nullptr)
      cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  });
}

}  // namespace softcard

using softcard::engine_guard;
using softcard::find_io;
using softcard::find_io_info;
using softcard::find_model;
using softcard::registry;

extern "C" {

// ---- Initialisation ----

int32_t qzclrtEngineInit(int32_t vnpu_kind) {
  if (!softcard::has_current_context()) return QZCLRT_ERR_NO_CONTEXT;
  if (vnpu_kind < QZCLRT_VNPU_DISABLE || vnpu_kind > QZCLRT_VNPU_LITTLE_BIG)
    return QZCLRT_ERR_BAD_ARGUMENT;
  if (softcard::fault("engine.init")) return QZCLRT_ERR_INJECTED;
  // Counted only for kinds that split the engine, so once:N names the Nth such attempt.
  if (vnpu_kind != QZCLRT_VNPU_DISABLE && softcard::fault("engine.init.vnpu"))
    return QZCLRT_ERR_INJECTED;
  softcard::silence_opencv_diagnostics();
  softcard::g_vnpu_kind.store(vnpu_kind);
  softcard::g_engine_ready.store(true);
  return 0;
}

int32_t qzclrtEngineGetVNpuKind(int32_t* vnpu_kind) {
  if (const int32_t rc = engine_guard()) return rc;
  if (vnpu_kind == nullptr) return QZCLRT_ERR_BAD_ARGUMENT;
  *vnpu_kind = softcard::g_vnpu_kind.load();
  return 0;
}

// ---- Models ----

int32_t qzclrtEngineLoadFromFile(const char* path, uint64_t* model_id) {
  if (const int32_t rc = engine_guard()) return rc;
  if (softcard::fault("engine.load")) return QZCLRT_ERR_INJECTED;
  if (path == nullptr || model_id == nullptr) return QZCLRT_ERR_BAD_ARGUMENT;
  std::vector<uint8_t> bytes;
  if (!softcard::read_file(path, &bytes)) return QZCLRT_ERR_BAD_ARGUMENT;
  return softcard::load_model(bytes.data(), bytes.size(), model_id);
}

int32_t qzclrtEngineLoadFromMem(const void* dev_buf, uint64_t size, uint64_t* model_id) {
  if (const int32_t rc = engine_guard()) return rc;
  if (softcard::fault("engine.load")) return QZCLRT_ERR_INJECTED;
  if (model_id == nullptr) return QZCLRT_ERR_BAD_ARGUMENT;
  // The model lives in card memory: read it through the registry, never through the address.
  const uint8_t* bytes = softcard::card_bytes(dev_buf, size);
  if (bytes == nullptr) return QZCLRT_ERR_BAD_ADDRESS;
  return softcard::load_model(bytes, size, model_id);
}

int32_t qzclrtEngineUnload(uint64_t model_id) {
  if (const int32_t rc = engine_guard()) return rc;
  std::shared_ptr<softcard::LoadedModel> model;  // released outside the lock
  softcard::Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.models.find(model_id);
  if (it == r.models.end()) return QZCLRT_ERR_BAD_ARGUMENT;
  model = std::move(it->second);
  r.models.erase(it);
  for (auto c = r.contexts.begin(); c != r.contexts.end();)
    c = c->second == model_id ? r.contexts.erase(c) : std::next(c);
  return 0;
}

const char* qzclrtEngineGetModelCompilerVersion(uint64_t model_id) {
  if (engine_guard() != 0 || find_model(model_id) == nullptr) return nullptr;
  return "softcard onnx/opencv " CV_VERSION;
}

int32_t qzclrtEngineSetAffinity(uint64_t model_id, uint32_t mask) {
  if (const int32_t rc = engine_guard()) return rc;
  auto model = find_model(model_id);
  if (model == nullptr || mask == 0) return QZCLRT_ERR_BAD_ARGUMENT;  // no core to run on
  model->affinity.store(mask);
  return 0;
}

int32_t qzclrtEngineGetAffinity(uint64_t model_id, uint32_t* mask) {
  if (const int32_t rc = engine_guard()) return rc;
  auto model = find_model(model_id);
  if (model == nullptr || mask == nullptr) return QZCLRT_ERR_BAD_ARGUMENT;
  *mask = model->affinity.load();
  return 0;
}

int32_t qzclrtEngineGetUsage(const char* path, int64_t* sys_size, int64_t* cmm_size) {
  if (const int32_t rc = engine_guard()) return rc;
  std::vector<uint8_t> bytes;
  if (path == nullptr || !softcard::read_file(path, &bytes)) return QZCLRT_ERR_BAD_ARGUMENT;
  return softcard::usage_of(bytes.data(), bytes.size(), sys_size, cmm_size);
}

int32_t qzclrtEngineGetUsageFromMem(const void* dev_buf, uint64_t size, int64_t* sys_size,
                                    int64_t* cmm_size) {
  if (const int32_t rc = engine_guard()) return rc;
  const uint8_t* bytes = softcard::card_bytes(dev_buf, size);
  if (bytes == nullptr) return QZCLRT_ERR_BAD_ADDRESS;
  return softcard::usage_of(bytes, size, sys_size, cmm_size);
}

int32_t qzclrtEngineGetUsageFromModelId(uint64_t model_id, int64_t* sys_size, int64_t* cmm_size) {
  if (const int32_t rc = engine_guard()) return rc;
  auto model = find_model(model_id);
  if (model == nullptr || sys_size == nullptr || cmm_size == nullptr)
    return QZCLRT_ERR_BAD_ARGUMENT;
  *sys_size = static_cast<int64_t>(model->info->model_bytes);
  *cmm_size = static_cast<int64_t>(softcard::io_bytes(*model->info));
  return 0;
}

int32_t qzclrtEngineGetModelType(const char* path, int32_t* model_type) {
  if (const int32_t rc = engine_guard()) return rc;
  std::vector<uint8_t> bytes;
  if (path == nullptr || !softcard::read_file(path, &bytes)) return QZCLRT_ERR_BAD_ARGUMENT;
  return softcard::type_of(bytes.data(), bytes.size(), model_type);
}

int32_t qzclrtEngineGetModelTypeFromMem(const void* dev_buf, uint64_t size, int32_t* model_type) {
  if (const int32_t rc = engine_guard()) return rc;
  const uint8_t* bytes = softcard::card_bytes(dev_buf, size);
  if (bytes == nullptr) return QZCLRT_ERR_BAD_ADDRESS;
  return softcard::type_of(bytes, size, model_type);
}

int32_t qzclrtEngineGetModelTypeFromModelId(uint64_t model_id, int32_t* model_type) {
  if (const int32_t rc = engine_guard()) return rc;
  if (find_model(model_id) == nullptr || model_type == nullptr) return QZCLRT_ERR_BAD_ARGUMENT;
  *model_type = 0;
  return 0;
}

// ---- Input/output description ----

int32_t qzclrtEngineGetIOInfo(uint64_t model_id, qzclrtEngineIOInfo* io_info) {
  if (const int32_t rc = engine_guard()) return rc;
  if (io_info == nullptr) return QZCLRT_ERR_BAD_ARGUMENT;
  softcard::Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.models.find(model_id);
  if (it == r.models.end()) return QZCLRT_ERR_BAD_ARGUMENT;
  const uint64_t id = r.issue(softcard::kIoInfoTag);
  r.io_infos.emplace(id, it->second->info);
  *io_info = reinterpret_cast<qzclrtEngineIOInfo>(static_cast<uintptr_t>(id));
  return 0;
}

int32_t qzclrtEngineDestroyIOInfo(qzclrtEngineIOInfo io_info) {
  if (const int32_t rc = engine_guard()) return rc;
  softcard::Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.io_infos.erase(softcard::handle_value(io_info)) != 0 ? 0 : QZCLRT_ERR_BAD_ARGUMENT;
}

int32_t qzclrtEngineGetShapeGroupsCount(qzclrtEngineIOInfo io_info, int32_t* count) {
  if (const int32_t rc = engine_guard()) return rc;
  if (find_io_info(io_info) == nullptr || count == nullptr) return QZCLRT_ERR_BAD_ARGUMENT;
  *count = 1;
  return 0;
}

uint32_t qzclrtEngineGetNumInputs(qzclrtEngineIOInfo io_info) {
  if (engine_guard() != 0) return 0;
  auto info = find_io_info(io_info);
  return info ? static_cast<uint32_t>(info->inputs.size()) : 0;
}

uint32_t qzclrtEngineGetNumOutputs(qzclrtEngineIOInfo io_info) {
  if (engine_guard() != 0) return 0;
  auto info = find_io_info(io_info);
  return info ? static_cast<uint32_t>(info->outputs.size()) : 0;
}

uint64_t qzclrtEngineGetInputSizeByIndex(qzclrtEngineIOInfo io_info, uint32_t group,
                                         uint32_t index) {
  return softcard::size_by_index(io_info, true, group, index);
}
uint64_t qzclrtEngineGetOutputSizeByIndex(qzclrtEngineIOInfo io_info, uint32_t group,
                                          uint32_t index) {
  return softcard::size_by_index(io_info, false, group, index);
}
const char* qzclrtEngineGetInputNameByIndex(qzclrtEngineIOInfo io_info, uint32_t index) {
  return softcard::name_by_index(io_info, true, index);
}
const char* qzclrtEngineGetOutputNameByIndex(qzclrtEngineIOInfo io_info, uint32_t index) {
  return softcard::name_by_index(io_info, false, index);
}
int32_t qzclrtEngineGetInputIndexByName(qzclrtEngineIOInfo io_info, const char* name) {
  return softcard::index_by_name(io_info, true, name);
}
int32_t qzclrtEngineGetOutputIndexByName(qzclrtEngineIOInfo io_info, const char* name) {
  return softcard::index_by_name(io_info, false, name);
}
int32_t qzclrtEngineGetInputDims(qzclrtEngineIOInfo io_info, uint32_t group, uint32_t index,
                                 qzclrtEngineIODims* dims) {
  return softcard::dims_by_index(io_info, true, group, index, dims);
}
int32_t qzclrtEngineGetOutputDims(qzclrtEngineIOInfo io_info, uint32_t group, uint32_t index,
                                  qzclrtEngineIODims* dims) {
  return softcard::dims_by_index(io_info, false, group, index, dims);
}

// ---- Buffers and execution ----

int32_t qzclrtEngineCreateIO(qzclrtEngineIOInfo io_info, qzclrtEngineIO* io) {
  if (const int32_t rc = engine_guard()) return rc;
  auto info = find_io_info(io_info);
  if (info == nullptr || io == nullptr) return QZCLRT_ERR_BAD_ARGUMENT;
  auto object = std::make_shared<softcard::IoObject>();
  object->inputs.resize(info->inputs.size());
  object->outputs.resize(info->outputs.size());
  object->info = std::move(info);
  softcard::Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const uint64_t id = r.issue(softcard::kIoTag);
  r.ios.emplace(id, std::move(object));
  *io = reinterpret_cast<qzclrtEngineIO>(static_cast<uintptr_t>(id));
  return 0;
}

int32_t qzclrtEngineDestroyIO(qzclrtEngineIO io) {
  if (const int32_t rc = engine_guard()) return rc;
  std::shared_ptr<softcard::IoObject> object;  // released outside the lock
  softcard::Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.ios.find(softcard::handle_value(io));
  if (it == r.ios.end()) return QZCLRT_ERR_BAD_ARGUMENT;
  object = std::move(it->second);
  r.ios.erase(it);
  return 0;
}

int32_t qzclrtEngineSetInputBufferByIndex(qzclrtEngineIO io, uint32_t index, const void* dev_addr,
                                          uint64_t size) {
  return softcard::set_buffer(io, true, index, dev_addr, size);
}
int32_t qzclrtEngineSetOutputBufferByIndex(qzclrtEngineIO io, uint32_t index, const void* dev_addr,
                                           uint64_t size) {
  return softcard::set_buffer(io, false, index, dev_addr, size);
}
int32_t qzclrtEngineSetInputBufferByName(qzclrtEngineIO io, const char* name, const void* dev_addr,
                                         uint64_t size) {
  return softcard::set_buffer_by_name(io, true, name, dev_addr, size);
}
int32_t qzclrtEngineSetOutputBufferByName(qzclrtEngineIO io, const char* name, const void* dev_addr,
                                          uint64_t size) {
  return softcard::set_buffer_by_name(io, false, name, dev_addr, size);
}
int32_t qzclrtEngineGetInputBufferByIndex(qzclrtEngineIO io, uint32_t index, void** dev_addr,
                                          uint64_t* size) {
  return softcard::get_buffer(io, true, index, dev_addr, size);
}
int32_t qzclrtEngineGetOutputBufferByIndex(qzclrtEngineIO io, uint32_t index, void** dev_addr,
                                           uint64_t* size) {
  return softcard::get_buffer(io, false, index, dev_addr, size);
}
int32_t qzclrtEngineGetInputBufferByName(qzclrtEngineIO io, const char* name, void** dev_addr,
                                         uint64_t* size) {
  return softcard::get_buffer_by_name(io, true, name, dev_addr, size);
}
int32_t qzclrtEngineGetOutputBufferByName(qzclrtEngineIO io, const char* name, void** dev_addr,
                                          uint64_t* size) {
  return softcard::get_buffer_by_name(io, false, name, dev_addr, size);
}

// Models have a fixed batch of one.
int32_t qzclrtEngineSetDynamicBatchSize(qzclrtEngineIO io, uint32_t batch) {
  if (const int32_t rc = engine_guard()) return rc;
  if (find_io(io) == nullptr) return QZCLRT_ERR_BAD_ARGUMENT;
  return batch == 1 ? 0 : QZCLRT_ERR_UNSUPPORTED;
}

int32_t qzclrtEngineCreateContext(uint64_t model_id, uint64_t* context) {
  if (const int32_t rc = engine_guard()) return rc;
  if (context == nullptr) return QZCLRT_ERR_BAD_ARGUMENT;
  softcard::Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (r.models.count(model_id) == 0) return QZCLRT_ERR_BAD_ARGUMENT;
  *context = r.issue(softcard::kContextTag);
  r.contexts.emplace(*context, model_id);
  return 0;
}

int32_t qzclrtEngineExecute(uint64_t model_id, uint64_t context, uint32_t group,
                            qzclrtEngineIO io) {
  return softcard::execute(model_id, context, group, io);
}

// The software card has no streams: the work is done before the call returns.
int32_t qzclrtEngineExecuteAsync(uint64_t model_id, uint64_t context, uint32_t group,
                                 qzclrtEngineIO io, qzclrtStream stream) {
  return softcard::execute(model_id, context, group, io);
}

}  // extern "C"
