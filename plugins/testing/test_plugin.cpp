// A plugin for tests: its behaviour comes entirely from its options, so one library can play a
// well-behaved detector, a failing init, a failing or stalling inference and an options echo.
//
// Options (all optional):
//   "init_result": int      returned by qz_plugin_init (0)
//   "infer_result": int     returned by infer once "fail_after" calls have succeeded (0)
//   "fail_after": int       successful calls before infer_result applies (0)
//   "stall_after": int      successful calls before every call sleeps "stall_seconds" (-1: never)
//   "stall_seconds": number (8)
//   "detections": [[x1, y1, x2, y2, score, class_id, track_id], ...] returned by every call
//   "move_x": number        pixels every detection moves right per call (0)
//   "echo_options": bool    write "options: <text>" to standard error at init
//   "init_seconds": number  init sleeps this long, after writing "qztest: init" to standard
//                           error (a start-up that takes a while, for signals during it) (0)
//   "non_finite": bool      every call also returns boxes with NaN and infinite coordinates
//   "null_items": bool      report the count of the records but hand over no array
//   "count": int            report this count instead (only for counts the host must refuse
//                           unread: above its limit, or with "null_items")
//   "announce": bool        the first call writes "qztest: first inference" to standard error
// A stalling call first writes "qztest: stalling" to standard error.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "qz_plugin.h"

namespace {

struct Instance {
  int infer_result = 0;
  long fail_after = 0;
  long stall_after = -1;
  double stall_seconds = 8;
  double move_x = 0;
  bool null_items = false;
  bool announce = false;
  long long count = -1;  // reported instead of the real count when not -1
  std::vector<plugin_detection_t> detections;
  std::vector<plugin_detection_t> result;  // what the last infer returned
  long calls = 0;
};

std::atomic<int> g_release_count{0};
std::string g_last_options;

}  // namespace

extern "C" {

// Inspection hooks for tests that load the library themselves.
int32_t qztest_release_count() { return g_release_count.load(); }
const char* qztest_last_options() { return g_last_options.c_str(); }

int32_t qz_plugin_get_api_version(void) { return QZ_PLUGIN_API_VERSION; }

int32_t qz_plugin_init(const char* options, int32_t, void** instance) {
  g_last_options = options ? options : "";
  nlohmann::json o = nlohmann::json::parse(g_last_options, nullptr, false);
  if (o.is_discarded()) return 99;
  if (!o.is_object()) o = nlohmann::json::object();
  if (o.value("echo_options", false)) std::fprintf(stderr, "options: %s\n", options);
  auto* self = new Instance;
  self->infer_result = o.value("infer_result", 0);
  self->fail_after = o.value("fail_after", 0L);
  self->stall_after = o.value("stall_after", -1L);
  self->stall_seconds = o.value("stall_seconds", 8.0);
  self->move_x = o.value("move_x", 0.0);
  self->null_items = o.value("null_items", false);
  self->announce = o.value("announce", false);
  self->count = o.value("count", -1LL);
  for (const auto& d : o.value("detections", nlohmann::json::array())) {
    plugin_detection_t det{d.at(0).get<float>(),  d.at(1).get<float>(), d.at(2).get<float>(),
                           d.at(3).get<float>(),  d.at(4).get<float>(), d.at(5).get<int32_t>(),
                           d.at(6).get<int64_t>()};
    self->detections.push_back(det);
  }
  if (o.value("non_finite", false)) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    self->detections.push_back({nan, 100, 200, 300, 0.9f, 2, -1});
    self->detections.push_back({100, 100, inf, 300, 0.9f, 2, -1});
    self->detections.push_back({-inf, -inf, inf, inf, 0.9f, 2, -1});
    self->detections.push_back({100, 100, 300, 300, nan, 2, -1});
    self->detections.push_back({3e38f, 3e38f, 3.4e38f, 3.4e38f, inf, 7, 5});
  }
  const double init_seconds = o.value("init_seconds", 0.0);
  if (init_seconds > 0) {
    std::fprintf(stderr, "qztest: init\n");
    std::this_thread::sleep_for(std::chrono::duration<double>(init_seconds));
  }
  const int rc = o.value("init_result", 0);
  if (rc != 0) {
    delete self;
    return rc;
  }
  *instance = self;
  return 0;
}

int32_t qz_plugin_infer(void* instance, const plugin_image_t* image, plugin_result_t* result) {
  auto* self = static_cast<Instance*>(instance);
  if (image == nullptr || image->tag != 4) return 98;
  const long call = self->calls++;
  if (call == 0 && self->announce) std::fprintf(stderr, "qztest: first inference\n");
  if (self->stall_after >= 0 && call >= self->stall_after) {
    std::fprintf(stderr, "qztest: stalling\n");
    std::this_thread::sleep_for(std::chrono::duration<double>(self->stall_seconds));
  }
  if (self->infer_result != 0 && call >= self->fail_after) return self->infer_result;
  self->result = self->detections;
  for (auto& d : self->result) {
    d.x1 += static_cast<float>(self->move_x * call);
    d.x2 += static_cast<float>(self->move_x * call);
  }
  result->items = self->result.empty() || self->null_items ? nullptr : self->result.data();
  result->count = self->count >= 0 ? static_cast<uint64_t>(self->count) : self->result.size();
  return 0;
}

int32_t qz_plugin_release_result(void*, plugin_result_t* result) {
  g_release_count.fetch_add(1);
  result->items = nullptr;
  result->count = 0;
  return 0;
}

int32_t qz_plugin_deinit(void* instance) {
  delete static_cast<Instance*>(instance);
  return 0;
}

}  // extern "C"
