// Neural engine of the software card.
//
// What exists now: the one-time initialisation (with its VNPU kind) and the guard every engine
// call goes through (current context, then initialised engine). Model loading and execution
// are not built yet: those calls pass the guard and their fault point, then report
// QZCLRT_ERR_UNSUPPORTED (or 0 / null where the call returns a size, count or text). Each
// such call is one line in the sections below, so the model registry and its execution slot
// in by replacing the `not_built` returns.
#include <atomic>

#include "faults.h"
#include "qzcl/qzcl_rt.h"
#include "runtime.h"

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

// Result of a call whose engine part is not built: the guard's failure, else "unsupported".
int32_t not_built() {
  const int32_t rc = engine_guard();
  return rc != 0 ? rc : QZCLRT_ERR_UNSUPPORTED;
}

// As not_built, for calls that have a fault point of their own.
int32_t not_built(const char* operation) {
  const int32_t rc = engine_guard();
  if (rc != 0) return rc;
  return fault(operation) ? QZCLRT_ERR_INJECTED : QZCLRT_ERR_UNSUPPORTED;
}

}  // namespace

bool engine_initialised() { return g_engine_ready.load(); }

}  // namespace softcard

using softcard::not_built;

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
  softcard::g_vnpu_kind.store(vnpu_kind);
  softcard::g_engine_ready.store(true);
  return 0;
}

int32_t qzclrtEngineGetVNpuKind(int32_t* vnpu_kind) {
  if (const int32_t rc = softcard::engine_guard()) return rc;
  if (vnpu_kind == nullptr) return QZCLRT_ERR_BAD_ARGUMENT;
  *vnpu_kind = softcard::g_vnpu_kind.load();
  return 0;
}

// ---- Models ----

int32_t qzclrtEngineLoadFromFile(const char* path, uint64_t* model_id) {
  return not_built("engine.load");
}
int32_t qzclrtEngineLoadFromMem(const void* dev_buf, uint64_t size, uint64_t* model_id) {
  return not_built("engine.load");
}
int32_t qzclrtEngineUnload(uint64_t model_id) { return not_built(); }
const char* qzclrtEngineGetModelCompilerVersion(uint64_t model_id) { return nullptr; }
int32_t qzclrtEngineSetAffinity(uint64_t model_id, uint32_t mask) { return not_built(); }
int32_t qzclrtEngineGetAffinity(uint64_t model_id, uint32_t* mask) { return not_built(); }
int32_t qzclrtEngineGetUsage(const char* path, int64_t* sys_size, int64_t* cmm_size) {
  return not_built();
}
int32_t qzclrtEngineGetUsageFromMem(const void* dev_buf, uint64_t size, int64_t* sys_size,
                                    int64_t* cmm_size) {
  return not_built();
}
int32_t qzclrtEngineGetUsageFromModelId(uint64_t model_id, int64_t* sys_size, int64_t* cmm_size) {
  return not_built();
}
int32_t qzclrtEngineGetModelType(const char* path, int32_t* model_type) { return not_built(); }
int32_t qzclrtEngineGetModelTypeFromMem(const void* dev_buf, uint64_t size, int32_t* model_type) {
  return not_built();
}
int32_t qzclrtEngineGetModelTypeFromModelId(uint64_t model_id, int32_t* model_type) {
  return not_built();
}

// ---- Input/output description ----

int32_t qzclrtEngineGetIOInfo(uint64_t model_id, qzclrtEngineIOInfo* io_info) {
  return not_built();
}
int32_t qzclrtEngineDestroyIOInfo(qzclrtEngineIOInfo io_info) { return not_built(); }
int32_t qzclrtEngineGetShapeGroupsCount(qzclrtEngineIOInfo io_info, int32_t* count) {
  return not_built();
}
uint32_t qzclrtEngineGetNumInputs(qzclrtEngineIOInfo io_info) { return 0; }
uint32_t qzclrtEngineGetNumOutputs(qzclrtEngineIOInfo io_info) { return 0; }
uint64_t qzclrtEngineGetInputSizeByIndex(qzclrtEngineIOInfo io_info, uint32_t group,
                                         uint32_t index) {
  return 0;
}
uint64_t qzclrtEngineGetOutputSizeByIndex(qzclrtEngineIOInfo io_info, uint32_t group,
                                          uint32_t index) {
  return 0;
}
const char* qzclrtEngineGetInputNameByIndex(qzclrtEngineIOInfo io_info, uint32_t index) {
  return nullptr;
}
const char* qzclrtEngineGetOutputNameByIndex(qzclrtEngineIOInfo io_info, uint32_t index) {
  return nullptr;
}
int32_t qzclrtEngineGetInputIndexByName(qzclrtEngineIOInfo io_info, const char* name) {
  return not_built();
}
int32_t qzclrtEngineGetOutputIndexByName(qzclrtEngineIOInfo io_info, const char* name) {
  return not_built();
}
int32_t qzclrtEngineGetInputDims(qzclrtEngineIOInfo io_info, uint32_t group, uint32_t index,
                                 qzclrtEngineIODims* dims) {
  return not_built();
}
int32_t qzclrtEngineGetOutputDims(qzclrtEngineIOInfo io_info, uint32_t group, uint32_t index,
                                  qzclrtEngineIODims* dims) {
  return not_built();
}

// ---- Buffers and execution ----

int32_t qzclrtEngineCreateIO(qzclrtEngineIOInfo io_info, qzclrtEngineIO* io) { return not_built(); }
int32_t qzclrtEngineDestroyIO(qzclrtEngineIO io) { return not_built(); }
int32_t qzclrtEngineSetInputBufferByIndex(qzclrtEngineIO io, uint32_t index, const void* dev_addr,
                                          uint64_t size) {
  return not_built();
}
int32_t qzclrtEngineSetOutputBufferByIndex(qzclrtEngineIO io, uint32_t index, const void* dev_addr,
                                           uint64_t size) {
  return not_built();
}
int32_t qzclrtEngineSetInputBufferByName(qzclrtEngineIO io, const char* name, const void* dev_addr,
                                         uint64_t size) {
  return not_built();
}
int32_t qzclrtEngineSetOutputBufferByName(qzclrtEngineIO io, const char* name, const void* dev_addr,
                                          uint64_t size) {
  return not_built();
}
int32_t qzclrtEngineGetInputBufferByIndex(qzclrtEngineIO io, uint32_t index, void** dev_addr,
                                          uint64_t* size) {
  return not_built();
}
int32_t qzclrtEngineGetOutputBufferByIndex(qzclrtEngineIO io, uint32_t index, void** dev_addr,
                                           uint64_t* size) {
  return not_built();
}
int32_t qzclrtEngineGetInputBufferByName(qzclrtEngineIO io, const char* name, void** dev_addr,
                                         uint64_t* size) {
  return not_built();
}
int32_t qzclrtEngineGetOutputBufferByName(qzclrtEngineIO io, const char* name, void** dev_addr,
                                          uint64_t* size) {
  return not_built();
}
int32_t qzclrtEngineSetDynamicBatchSize(qzclrtEngineIO io, uint32_t batch) { return not_built(); }
int32_t qzclrtEngineCreateContext(uint64_t model_id, uint64_t* context) { return not_built(); }
int32_t qzclrtEngineExecute(uint64_t model_id, uint64_t context, uint32_t group,
                            qzclrtEngineIO io) {
  return not_built("engine.execute");
}
int32_t qzclrtEngineExecuteAsync(uint64_t model_id, uint64_t context, uint32_t group,
                                 qzclrtEngineIO io, qzclrtStream stream) {
  return not_built("engine.execute");
}

}  // extern "C"
