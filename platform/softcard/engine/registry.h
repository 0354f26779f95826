// The neural engine's state: whether it is initialised, and the registry of what its handles
// name (loaded models, IO infos, IO objects, engine contexts).
//
// Handles. Model ids, IO infos, IO objects and engine contexts are tagged numbers from one
// counter, never reused and never dereferenced: every call looks its handle up in the registry,
// so a stale or invented handle is an error result. An IO info and the IO objects made from it
// share the model's immutable description, so they stay usable (for queries) after the model is
// unloaded; executing needs the live model.
//
// Threads: any thread. The registry mutex guards the handle maps and is held only for lookups.
// One model's executions are serialised by its own mutex, because cv::dnn::Net is not
// re-entrant. An IO object's bindings are guarded by its own mutex; execute takes the model's
// mutex, then the IO object's.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <opencv2/dnn.hpp>
#include <unordered_map>
#include <vector>

#include "engine/model_info.h"
#include "qzcl/qzcl_rt.h"

namespace softcard {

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

// The process's registry; never destroyed, since threads may end after exit.
Registry& registry();

inline uint64_t handle_value(const void* handle) { return reinterpret_cast<uintptr_t>(handle); }

// What a handle names, or null.
std::shared_ptr<LoadedModel> find_model(uint64_t id);
std::shared_ptr<const ModelInfo> find_io_info(qzclrtEngineIOInfo handle);
std::shared_ptr<IoObject> find_io(qzclrtEngineIO handle);

// qzclrtEngineInit has succeeded once, with the kind given to the last successful call.
void set_engine_ready(int32_t vnpu_kind);
int32_t engine_vnpu_kind();

// Preconditions of every engine call after the initialisation: 0, or the result to return.
int32_t engine_guard();

}  // namespace softcard
