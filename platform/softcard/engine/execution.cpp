#include "engine/execution.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/core/hal/intrin.hpp>

#include "engine/registry.h"
#include "faults/faults.h"
#include "memory/card_memory.h"

namespace softcard {
namespace {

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

}  // namespace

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

}  // namespace softcard
