// Plugin: a channel's handle on one loaded inference plugin (a shared library with the C
// interface of qz_plugin.h, version 2).
//
// Created by the run thread while it builds the channel, used by the channel's AI thread only,
// released with the channel. The library is never unloaded: other channels may share it, and
// code or data of a plugin may outlive its instance (thread-local destructors, atexit hooks).
#pragma once

#include <string>
#include <vector>

#include "config.h"
#include "detection.h"
#include "qz_plugin.h"
#include "qzvsdk/common/image.h"

namespace trelvo {

class Plugin {
 public:
  Plugin() = default;
  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  // Loads the library and creates an instance with `options` as compact JSON text. Throws the
  // loader's own message, "Bad plugin ABI" or "Plugin init failed: <path>".
  void init(const std::string& path, const json& options);
  // One inference on `frame`. Throws "Plugin inference failed: <code>", or "Plugin result too
  // large: <count> detections (<reason>)" when the records cannot be copied. The plugin's result
  // is released exactly once in every case.
  std::vector<qzpipeline::ai::Detection> run(const qzvsdk::common::QzImage& frame);

  // The image description a plugin receives for `frame`.
  static plugin_image_t describe(const qzvsdk::common::QzImage& frame);

  // Most records one inference may return. A larger count is no detector's answer but a broken
  // plugin (a count read from garbage): copying it would exhaust memory.
  static constexpr uint64_t kMaxRecords = 4096;
  // The detections of a successful inference: the `count` records of `items`, byte for byte.
  // Throws "Plugin result without records: <count>" for null items with a non-zero count and
  // "Plugin result too large: <count> records" above kMaxRecords, reading no record then.
  static std::vector<qzpipeline::ai::Detection> copy_result(const plugin_result_t& result);

 private:
  using InferFn = int32_t (*)(void*, const plugin_image_t*, plugin_result_t*);
  using ReleaseFn = int32_t (*)(void*, plugin_result_t*);
  using DeinitFn = int32_t (*)(void*);

  void* library_ = nullptr;             // dlopen handle; never closed
  void* instance_ = nullptr;            // written by the plugin's init; null until then
  InferFn infer_ = nullptr;             // qz_plugin_infer
  ReleaseFn release_result_ = nullptr;  // qz_plugin_release_result
  DeinitFn deinit_ = nullptr;           // qz_plugin_deinit
};

}  // namespace trelvo
