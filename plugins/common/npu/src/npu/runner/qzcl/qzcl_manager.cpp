/*
 * Forwards C calls to the card runtime behind a guard run on each forwarded call, so a caller need
 * not prepare its thread or the engine first. EnsureThreadContext keeps one cached context per
 * thread and replaces it when the device index changes; EnsureEngineInit builds on it and adds the
 * single engine start. Two macros select the guard for a wrapper, and g_engine_ok carries the
 * outcome of the start to all threads. Remaining memory takes another path: the text printed by a
 * shell command is parsed, without a runtime call or a context.
 */
#include "qzcl_manager.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <regex>
#include <string>

#include "logger.h"

namespace {

constexpr const char* kSource = "plugins/common/npu/src/npu/runner/qzcl/qzcl_manager";

// `level` is a bare enumerator such as Error, pasted behind LogLevel::, and __LINE__ gives the
// line where the macro is used. The rest is a printf-style format and its arguments.
#define QZCL_LOG(level, func, ...) \
  qzllm::Logger::logf(qzllm::LogLevel::level, kSource, __LINE__, func, __VA_ARGS__)

// The calling thread's card context. Destroyed with the thread, so a thread that ends never
// leaks its context.
struct ThreadContext {
  int32_t device_index = -1;        // index into the device list the context was made for
  int32_t device_id = -1;           // runtime id found at that index
  qzclrtContext context = nullptr;  // null when the thread has none

  ~ThreadContext() { reset(); }
  // Puts the fields back to their initial values after destroying the context. The null left
  // behind keeps a later reset, including the one from the destructor, from destroying the same
  // context twice.
  void reset() {
    if (context != nullptr) qzclrtDestroyContext(context);
    device_index = -1;
    device_id = -1;
    context = nullptr;
  }
};

thread_local ThreadContext g_thread_ctx;
// The flag records that a start was attempted, g_engine_ok whether it worked. The latter is atomic
// because qzcl_Dev_IsInit reads it without passing through call_once, possibly while another
// thread is starting the engine.
std::once_flag g_engine_once;
std::atomic<bool> g_engine_ok{false};

}  // namespace

namespace qzcl_manager {

// Captures standard output alone and drops the exit status. A command the shell cannot find
// therefore gives the same empty string as a failed popen, and parse_remaining_cmm turns that into
// -1.
std::string exec_cmd(const std::string& cmd) {
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string out;
  // fgets fills at most 127 characters plus the terminator, so a longer line arrives in pieces
  // that the appends join again.
  char buffer[128];
  while (fgets(buffer, sizeof(buffer), pipe) != nullptr) out += buffer;
  pclose(pipe);
  return out;
}

// The groups are total KB, whole MB and leftover KB, and the result comes from the second.
// "remain=612KB(0MB + 612KB)" gives 0, so 0 means less than one megabyte left while -1 means no
// usable figure.
int parse_remaining_cmm(const std::string& report) {
  // Static, so the expression is compiled on the first call and shared afterwards.
  static const std::regex pattern(R"(remain=(\d+)KB\((\d+)MB \+ (\d+)KB\))",
                                  std::regex::ECMAScript);
  std::smatch match;
  if (!std::regex_search(report, match, pattern)) return -1;
  // Whole megabytes; a value beyond int's range is no number this layer can report.
  const std::string mb = match[2].str();
  // strtol sets errno on overflow but does not clear it on success; a stale ERANGE from earlier
  // code would otherwise reject a good number.
  errno = 0;
  const long value = std::strtol(mb.c_str(), nullptr, 10);
  // ERANGE catches digits that do not fit a long. The second test matters where long has 64 bits:
  // 2147483648 converts without error but would not survive the cast to int.
  if (errno == ERANGE || value > INT32_MAX) return -1;
  return static_cast<int>(value);
}

// Reads the report of the machine this process runs on, whereas get_pcie_remaining_cmm_size asks
// for the same report through the card tool.
int get_remaining_cmm_size() {
  return parse_remaining_cmm(exec_cmd("cat /proc/qz_proc/mem_cmm_info"));
}

// The index goes to the tool's -d option as given; it is not checked against or translated through
// the runtime's device list.
int get_pcie_remaining_cmm_size(int device_index) {
  char cmd[256];
  snprintf(cmd, sizeof(cmd), "qzcl-smi -d %d sh cat /proc/qz_proc/mem_cmm_info", device_index);
  return parse_remaining_cmm(exec_cmd(cmd));
}

// Compares the whole lowercased text without trimming, and anything unrecognised means disabled.
// "ON" gives standard, but " 2", "yes" and "big-little" all give disabled.
int ParseVnpuKindFromEnv() {
  const char* raw = std::getenv("QZP_QZCL_VNPU_KIND");
  // The null test has to come before the std::string is built, because constructing one from a
  // null pointer is undefined.
  if (raw == nullptr || *raw == '\0') return QZCLRT_VNPU_DISABLE;
  std::string text(raw);
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF, which a plain char can hold for non-ASCII bytes.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (text == "1" || text == "enable" || text == "on" || text == "true" || text == "std" ||
      text == "standard")
    return QZCLRT_VNPU_STANDARD;
  if (text == "2" || text == "big_little") return QZCLRT_VNPU_BIG_LITTLE;
  if (text == "3" || text == "little_big") return QZCLRT_VNPU_LITTLE_BIG;
  return QZCLRT_VNPU_DISABLE;
}

// Validates the index against a fresh device list, then either reselects the cached context or
// builds a new one. Returns true with the context recorded in g_thread_ctx; each false return is
// logged here.
bool EnsureThreadContext(int device_index) {
  constexpr const char* kFunc = "EnsureThreadContext";
  qzclrtDeviceList list;
  // Zeroed so that the error line below has a defined count to print even if the call fails before
  // filling the list.
  std::memset(&list, 0, sizeof(list));
  const int32_t rc = qzclrtGetDeviceList(&list);
  if (rc != 0 || list.count == 0) {
    QZCL_LOG(Error, kFunc, "qzclrtGetDeviceList failed{0x%8x}, total=%u.", rc, list.count);
    return false;
  }
  // Valid indices run from 0 to count - 1, so with one device both -1 and 1 are refused. The check
  // comes before the cache lookup and before any change, so a bad index leaves the thread's
  // existing context in place.
  if (device_index < 0 || static_cast<uint32_t>(device_index) >= list.count) {
    QZCL_LOG(Error, kFunc, "Invalid QZCL device index %d, total=%u.", device_index, list.count);
    return false;
  }
  // Callers speak in list positions, while the runtime calls below take the id stored at that
  // position.
  const int32_t id = list.devices[device_index];
  ThreadContext& ctx = g_thread_ctx;
  // Device and context are selected again on reuse, since other code on this thread may have made
  // a different one current in the meantime.
  if (ctx.context != nullptr && ctx.device_index == device_index) {
    qzclrtSetDevice(id);
    qzclrtSetCurrentContext(ctx.context);
    return true;
  }
  // A thread holds at most one context, so the old one goes before the new one is made.
  // Alternating between indices 0 and 1 rebuilds the context at every switch. If a later step
  // fails the cache stays empty, and the next call starts over.
  ctx.reset();
  int32_t code = qzclrtSetDevice(id);
  if (code != 0) {
    QZCL_LOG(Error, kFunc, "qzclrtSetDevice failed{0x%8x} runtime_id=%d.", code, id);
    return false;
  }
  qzclrtContext context = nullptr;
  code = qzclrtCreateContext(&context, id);
  if (code != 0 || context == nullptr) {
    QZCL_LOG(Error, kFunc, "qzclrtCreateContext failed{0x%8x}.", code);
    return false;
  }
  code = qzclrtSetCurrentContext(context);
  if (code != 0) {
    QZCL_LOG(Error, kFunc, "qzclrtSetCurrentContext failed{0x%8x}.", code);
    // The new context is not yet in the cache, so neither reset nor the thread's end would release
    // it.
    qzclrtDestroyContext(context);
    return false;
  }
  // Stored after the last step that can fail, so a non-null cached context is one whose setup
  // completed.
  ctx.device_index = device_index;
  ctx.device_id = id;
  ctx.context = context;
  return true;
}

// The thread context comes first, and its failure returns before call_once. A bad index thus does
// not use up the single start: qzcl_Dev_Init(-1) fails, and qzcl_Dev_Init(0) can still start the
// engine.
bool EnsureEngineInit(int device_index) {
  if (!EnsureThreadContext(device_index)) return false;
  // Threads arriving during the start wait here until it ends. The lambda returns normally on
  // failure too, which marks the flag as done, so there is no second attempt and later changes to
  // the environment variable have no effect.
  std::call_once(g_engine_once, [] {
    constexpr const char* kFunc = "operator()";
    int32_t kind = ParseVnpuKindFromEnv();
    int32_t rc = qzclrtEngineInit(kind);
    // A requested kind that fails gets one more try with the feature off. With kind 3, a failure
    // is logged and the engine is started with kind 0; a failure with kind 0 goes straight to the
    // final error below.
    if (rc != 0 && kind != QZCLRT_VNPU_DISABLE) {
      QZCL_LOG(Error, kFunc, "qzclrtEngineInit(vnpu=%d) failed{0x%8x}, fallback to VNPU_DISABLE.",
               kind, rc);
      kind = QZCLRT_VNPU_DISABLE;
      rc = qzclrtEngineInit(kind);
    }
    if (rc != 0) {
      QZCL_LOG(Error, kFunc, "qzclrtEngineInit(vnpu=%d) failed{0x%8x}.", kind, rc);
      g_engine_ok = false;
      return;
    }
    // Asked back from the engine for the log line alone; a failed query skips the message and does
    // not affect the result.
    int32_t actual = 0;
    if (qzclrtEngineGetVNpuKind(&actual) == 0 && qzllm::Logger::should_log(qzllm::LogLevel::Info))
      QZCL_LOG(Info, kFunc, "QZCL engine VNPU kind=%d", actual);
    g_engine_ok = true;
  });
  return g_engine_ok.load();
}

}  // namespace qzcl_manager

using qzcl_manager::EnsureEngineInit;
using qzcl_manager::EnsureThreadContext;

// Forwarding wrappers: the guard, then the runtime call with the same arguments.
#define QZCL_MEMORY(call, fail) return EnsureThreadContext(devid) ? (call) : (fail)
// Both macros expand to a return statement and read a parameter named devid, so each wrapper using
// them must have one. `call` is evaluated only once the guard has succeeded, so on guard failure
// the wrapper's output pointers are left unwritten.
#define QZCL_ENGINE(call, fail) return EnsureEngineInit(devid) ? (call) : (fail)

extern "C" {

// The index is ignored and no guard runs, so this neither creates a thread context nor starts the
// engine.
int32_t qzcl_Init(int32_t) { return qzclInit(nullptr); }
int32_t qzcl_Finalize(int32_t) { return qzclFinalize(); }
// Also leaves the calling thread with a current context. Repeated calls return 0 again once the
// engine is up, and -1 for good if its start failed.
int32_t qzcl_Dev_Init(int32_t devid) { return EnsureEngineInit(devid) ? 0 : -1; }
// The answer is for the whole process, whatever index is passed: false before the first start and
// after a failed one.
bool qzcl_Dev_IsInit(int32_t) { return g_engine_ok.load(); }
// The engine lives as long as the process; contexts end with their threads.
int32_t qzcl_Dev_Exit(int32_t) { return 0; }
// Launches a command on each call, so it costs far more than a plain query. The result is in whole
// megabytes, or -1.
int32_t qzcl_GetCMMRemain(int32_t devid) {
  return qzcl_manager::get_pcie_remaining_cmm_size(devid);
}

int32_t qzcl_Malloc(void** dev_ptr, uint64_t size, int32_t policy, int32_t devid) {
  QZCL_MEMORY(qzclrtMalloc(dev_ptr, size, policy), -1);
}
int32_t qzcl_MallocCached(void** dev_ptr, uint64_t size, int32_t policy, int32_t devid) {
  QZCL_MEMORY(qzclrtMallocCached(dev_ptr, size, policy), -1);
}
// The guard applies to releases as well: passing a devid other than the thread's current one swaps
// the thread's context before the free.
int32_t qzcl_Free(void* dev_ptr, int32_t devid) { QZCL_MEMORY(qzclrtFree(dev_ptr), -1); }
int32_t qzcl_MemFlush(void* dev_ptr, uint64_t size, int32_t devid) {
  QZCL_MEMORY(qzclrtMemFlush(dev_ptr, size), -1);
}
int32_t qzcl_MemInvalidate(void* dev_ptr, uint64_t size, int32_t devid) {
  QZCL_MEMORY(qzclrtMemInvalidate(dev_ptr, size), -1);
}
int32_t qzcl_MallocHost(void** host_ptr, uint64_t size, int32_t devid) {
  QZCL_MEMORY(qzclrtMallocHost(host_ptr, size), -1);
}
int32_t qzcl_FreeHost(void* host_ptr, int32_t devid) { QZCL_MEMORY(qzclrtFreeHost(host_ptr), -1); }
int32_t qzcl_Memset(void* dev_ptr, uint8_t value, uint64_t count, int32_t devid) {
  QZCL_MEMORY(qzclrtMemset(dev_ptr, value, count), -1);
}
int32_t qzcl_Memcpy(void* dst, const void* src, uint64_t count, int32_t kind, int32_t devid) {
  QZCL_MEMORY(qzclrtMemcpy(dst, src, count, kind), -1);
}
int32_t qzcl_Memcmp(const void* a, const void* b, uint64_t count, int32_t devid) {
  QZCL_MEMORY(qzclrtMemcmp(a, b, count), -1);
}

// From here on the wrappers use the engine guard, so the first of them to run may start the engine
// itself.
int32_t qzcl_EngineLoadFromFile(const char* path, uint64_t* model_id, int32_t devid) {
  QZCL_ENGINE(qzclrtEngineLoadFromFile(path, model_id), -1);
}
int32_t qzcl_EngineLoadFromMem(const void* dev_buf, uint64_t size, uint64_t* model_id,
                               int32_t devid) {
  QZCL_ENGINE(qzclrtEngineLoadFromMem(dev_buf, size, model_id), -1);
}
int32_t qzcl_EngineUnload(uint64_t model_id, int32_t devid) {
  QZCL_ENGINE(qzclrtEngineUnload(model_id), -1);
}
const char* qzcl_EngineGetModelCompilerVersion(uint64_t model_id, int32_t devid) {
  QZCL_ENGINE(qzclrtEngineGetModelCompilerVersion(model_id), nullptr);
}
int32_t qzcl_EngineSetAffinity(uint64_t model_id, uint32_t mask, int32_t devid) {
  QZCL_ENGINE(qzclrtEngineSetAffinity(model_id, mask), -1);
}
int32_t qzcl_EngineGetAffinity(uint64_t model_id, uint32_t* mask, int32_t devid) {
  QZCL_ENGINE(qzclrtEngineGetAffinity(model_id, mask), -1);
}
int32_t qzcl_EngineGetUsage(const char* path, int64_t* sys_size, int64_t* cmm_size, int32_t devid) {
  QZCL_ENGINE(qzclrtEngineGetUsage(path, sys_size, cmm_size), -1);
}
int32_t qzcl_EngineGetUsageFromMem(const void* dev_buf, uint64_t size, int64_t* sys_size,
                                   int64_t* cmm_size, int32_t devid) {
  QZCL_ENGINE(qzclrtEngineGetUsageFromMem(dev_buf, size, sys_size, cmm_size), -1);
}
int32_t qzcl_EngineGetUsageFromModelId(uint64_t model_id, int64_t* sys_size, int64_t* cmm_size,
                                       int32_t devid) {
  QZCL_ENGINE(qzclrtEngineGetUsageFromModelId(model_id, sys_size, cmm_size), -1);
}
int32_t qzcl_EngineGetModelType(const char* path, int32_t* model_type, int32_t devid) {
  QZCL_ENGINE(qzclrtEngineGetModelType(path, model_type), -1);
}
int32_t qzcl_EngineGetModelTypeFromMem(const void* dev_buf, uint64_t size, int32_t* model_type,
                                       int32_t devid) {
  QZCL_ENGINE(qzclrtEngineGetModelTypeFromMem(dev_buf, size, model_type), -1);
}
int32_t qzcl_EngineGetModelTypeFromModelId(uint64_t model_id, int32_t* model_type, int32_t devid) {
  QZCL_ENGINE(qzclrtEngineGetModelTypeFromModelId(model_id, model_type), -1);
}
int32_t qzcl_EngineGetIOInfo(uint64_t model_id, qzclrtEngineIOInfo* io_info, int32_t devid) {
  QZCL_ENGINE(qzclrtEngineGetIOInfo(model_id, io_info), -1);
}
int32_t qzcl_EngineDestroyIOInfo(qzclrtEngineIOInfo io_info, int32_t devid) {
  QZCL_ENGINE(qzclrtEngineDestroyIOInfo(io_info), -1);
}
int32_t qzcl_EngineGetShapeGroupsCount(qzclrtEngineIOInfo io_info, int32_t* count, int32_t devid) {
  QZCL_ENGINE(qzclrtEngineGetShapeGroupsCount(io_info, count), -1);
}
// A failed guard gives 0 here and in the size queries below, since an unsigned result has no room
// for -1; the guard's log line tells the cause.
uint32_t qzcl_EngineGetNumInputs(qzclrtEngineIOInfo io_info, int32_t devid) {
  QZCL_ENGINE(qzclrtEngineGetNumInputs(io_info), 0u);
}
uint32_t qzcl_EngineGetNumOutputs(qzclrtEngineIOInfo io_info, int32_t devid) {
  QZCL_ENGINE(qzclrtEngineGetNumOutputs(io_info), 0u);
}
uint64_t qzcl_EngineGetInputSizeByIndex(qzclrtEngineIOInfo io_info, uint32_t group, uint32_t index,
                                        int32_t devid) {
  QZCL_ENGINE(qzclrtEngineGetInputSizeByIndex(io_info, group, index), 0u);
}
uint64_t qzcl_EngineGetOutputSizeByIndex(qzclrtEngineIOInfo io_info, uint32_t group, uint32_t index,
                                         int32_t devid) {
  QZCL_ENGINE(qzclrtEngineGetOutputSizeByIndex(io_info, group, index), 0u);
}
const char* qzcl_EngineGetInputNameByIndex(qzclrtEngineIOInfo io_info, uint32_t index,
                                           int32_t devid) {
  QZCL_ENGINE(qzclrtEngineGetInputNameByIndex(io_info, index), nullptr);
}
const char* qzcl_EngineGetOutputNameByIndex(qzclrtEngineIOInfo io_info, uint32_t index,
                                            int32_t devid) {
  QZCL_ENGINE(qzclrtEngineGetOutputNameByIndex(io_info, index), nullptr);
}
int32_t qzcl_EngineGetInputIndexByName(qzclrtEngineIOInfo io_info, const char* name,
                                       int32_t devid) {
  QZCL_ENGINE(qzclrtEngineGetInputIndexByName(io_info, name), -1);
}
int32_t qzcl_EngineGetOutputIndexByName(qzclrtEngineIOInfo io_info, const char* name,
                                        int32_t devid) {
  QZCL_ENGINE(qzclrtEngineGetOutputIndexByName(io_info, name), -1);
}
int32_t qzcl_EngineGetInputDims(qzclrtEngineIOInfo io_info, uint32_t group, uint32_t index,
                                qzclrtEngineIODims* dims, int32_t devid) {
  QZCL_ENGINE(qzclrtEngineGetInputDims(io_info, group, index, dims), -1);
}
int32_t qzcl_EngineGetOutputDims(qzclrtEngineIOInfo io_info, uint32_t group, uint32_t index,
                                 qzclrtEngineIODims* dims, int32_t devid) {
  QZCL_ENGINE(qzclrtEngineGetOutputDims(io_info, group, index, dims), -1);
}
int32_t qzcl_EngineCreateIO(qzclrtEngineIOInfo io_info, qzclrtEngineIO* io, int32_t devid) {
  QZCL_ENGINE(qzclrtEngineCreateIO(io_info, io), -1);
}
int32_t qzcl_EngineDestroyIO(qzclrtEngineIO io, int32_t devid) {
  QZCL_ENGINE(qzclrtEngineDestroyIO(io), -1);
}
int32_t qzcl_EngineSetInputBufferByIndex(qzclrtEngineIO io, uint32_t index, const void* dev_addr,
                                         uint64_t size, int32_t devid) {
  QZCL_ENGINE(qzclrtEngineSetInputBufferByIndex(io, index, dev_addr, size), -1);
}
int32_t qzcl_EngineSetOutputBufferByIndex(qzclrtEngineIO io, uint32_t index, const void* dev_addr,
                                          uint64_t size, int32_t devid) {
  QZCL_ENGINE(qzclrtEngineSetOutputBufferByIndex(io, index, dev_addr, size), -1);
}
int32_t qzcl_EngineSetInputBufferByName(qzclrtEngineIO io, const char* name, const void* dev_addr,
                                        uint64_t size, int32_t devid) {
  QZCL_ENGINE(qzclrtEngineSetInputBufferByName(io, name, dev_addr, size), -1);
}
int32_t qzcl_EngineSetOutputBufferByName(qzclrtEngineIO io, const char* name, const void* dev_addr,
                                         uint64_t size, int32_t devid) {
  QZCL_ENGINE(qzclrtEngineSetOutputBufferByName(io, name, dev_addr, size), -1);
}
// After a guard failure dev_addr and size keep whatever the caller had in them, so check the
// return value before using either.
int32_t qzcl_EngineGetInputBufferByIndex(qzclrtEngineIO io, uint32_t index, void** dev_addr,
                                         uint64_t* size, int32_t devid) {
  QZCL_ENGINE(qzclrtEngineGetInputBufferByIndex(io, index, dev_addr, size), -1);
}
int32_t qzcl_EngineGetOutputBufferByIndex(qzclrtEngineIO io, uint32_t index, void** dev_addr,
                                          uint64_t* size, int32_t devid) {
  QZCL_ENGINE(qzclrtEngineGetOutputBufferByIndex(io, index, dev_addr, size), -1);
}
int32_t qzcl_EngineGetInputBufferByName(qzclrtEngineIO io, const char* name, void** dev_addr,
                                        uint64_t* size, int32_t devid) {
  QZCL_ENGINE(qzclrtEngineGetInputBufferByName(io, name, dev_addr, size), -1);
}
int32_t qzcl_EngineGetOutputBufferByName(qzclrtEngineIO io, const char* name, void** dev_addr,
                                         uint64_t* size, int32_t devid) {
  QZCL_ENGINE(qzclrtEngineGetOutputBufferByName(io, name, dev_addr, size), -1);
}
int32_t qzcl_EngineSetDynamicBatchSize(qzclrtEngineIO io, uint32_t batch, int32_t devid) {
  QZCL_ENGINE(qzclrtEngineSetDynamicBatchSize(io, batch), -1);
}
// `context` is an engine handle, passed on to the execute calls; it is unrelated to the per-thread
// qzclrtContext that the guard manages.
int32_t qzcl_EngineCreateContext(uint64_t model_id, uint64_t* context, int32_t devid) {
  QZCL_ENGINE(qzclrtEngineCreateContext(model_id, context), -1);
}
int32_t qzcl_EngineExecute(uint64_t model_id, uint64_t context, uint32_t group, qzclrtEngineIO io,
                           int32_t devid) {
  QZCL_ENGINE(qzclrtEngineExecute(model_id, context, group, io), -1);
}
// The wrapper returns the runtime's result directly and adds no wait on the stream.
int32_t qzcl_EngineExecuteAsync(uint64_t model_id, uint64_t context, uint32_t group,
                                qzclrtEngineIO io, qzclrtStream stream, int32_t devid) {
  QZCL_ENGINE(qzclrtEngineExecuteAsync(model_id, context, group, io, stream), -1);
}

}  // extern "C"
