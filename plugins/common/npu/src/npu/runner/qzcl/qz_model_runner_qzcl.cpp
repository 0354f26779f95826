// Card runner on the card manager's wrappers.
//
// Every card allocation made while loading is recorded in its buffer record the moment it
// succeeds, and every failure path releases what was made before it (buffers, mirrors, IO
// objects, IO info, the model), so a failed init leaves nothing behind on the card and needs no
// deinit.
#include "qz_model_runner_qzcl.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "logger.h"
#include "qzcl_manager.h"

namespace {

constexpr const char* kSource = "plugins/common/npu/src/npu/runner/qzcl/qz_model_runner_qzcl";

// A macro rather than a function, so that __LINE__ is the line of the logging call. `level` is the
// bare enumerator name, such as Error. `func` is passed by hand because a helper may log under its
// caller's name: prepare_buffers reports as "prepare_io".
#define RUNNER_LOG(level, func, ...) \
  qzllm::Logger::logf(qzllm::LogLevel::level, kSource, __LINE__, func, __VA_ARGS__)

// QZP_QZCL_PROFILE, read once for the process: on when set, non-empty and not "0".
bool QzclProfileEnabled() {
  // The function-local static is initialised on the first call, and the language makes that safe
  // when several threads arrive together. Changing the variable later in the process has no
  // effect. Only the exact text "0" turns profiling off; "00" or "false" turns it on.
  static const bool enabled = [] {
    const char* value = std::getenv("QZP_QZCL_PROFILE");
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
  }();
  return enabled;
}

// Steady clock, so differences never go negative when the wall clock is adjusted. The value is
// useful only for subtraction, not as a date.
uint64_t NowUs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Timing sums of the inferences of one thread since its last report.
struct ProfileAggregate {
  // Divisor of the averages in the report. An inference whose execution fails returns before it is
  // counted.
  uint64_t n = 0;
  uint64_t in_sync = 0;
  uint64_t exec = 0;
  uint64_t out_sync = 0;
  uint64_t total = 0;
  // Grows only while auto_sync_after_inference is on, since the bytes are counted in that copy
  // loop.
  uint64_t out_bytes = 0;
  uint64_t last = 0;  // time of the last report (or of the first profiled inference)
};

// One per thread, so inference updates it without a lock. It is shared by the runners that a
// thread uses: the averages cover them together, while the runner, device and group printed are
// those of the inference that triggered the report.
thread_local ProfileAggregate agg;

// Releases the card buffers and host mirrors of the first `n` records and clears them.
void free_io_index(QZCL_IO_BUF_T* buffers, uint32_t n, int devid) {
  for (uint32_t i = 0; i < n; ++i) {
    QZCL_IO_BUF_T& b = buffers[i];
    if (b.device_addr != 0) {
      qzcl_Free(reinterpret_cast<void*>(b.device_addr), devid);
      // Zeroed so that a second pass skips it. This happens in practice: prepare_buffers releases
      // its records on failure, and release_loaded then walks the same records through free_io.
      b.device_addr = 0;
    }
    if (b.host_addr != nullptr) {
      // A mirror must go back to the allocator it came from; prepare_buffers notes which one that
      // was in host_from_runtime.
      if (b.host_from_runtime)
        qzcl_FreeHost(b.host_addr, devid);
      else
        std::free(b.host_addr);
      b.host_addr = nullptr;
    }
  }
}

// Releases every buffer of a group and its record arrays.
void free_io(QZCL_IO_DATA_T& io_data, int devid) {
  // The buffers go before the arrays, because the records hold the only addresses to free them by.
  // Null arrays are skipped, and the final reset leaves null pointers and zero counts, so calling
  // this again for the same group does nothing.
  if (io_data.inputs != nullptr) free_io_index(io_data.inputs, io_data.input_count, devid);
  if (io_data.outputs != nullptr) free_io_index(io_data.outputs, io_data.output_count, devid);
  delete[] io_data.inputs;
  delete[] io_data.outputs;
  io_data = QZCL_IO_DATA_T{};
}

// Null stands for an index outside the list, negative ones included; copy_to_card and copy_to_host
// turn it into -1. The pointer leads into the vector itself, so it holds only until the list
// changes.
const qz_runner_tensor_t* tensor_at(const std::vector<qz_runner_tensor_t>& list, int i) {
  return i >= 0 && static_cast<size_t>(i) < list.size() ? &list[i] : nullptr;
}

const std::vector<qz_runner_tensor_t>* group_at(
    const std::vector<std::vector<qz_runner_tensor_t>>& groups, int group) {
  return group >= 0 && static_cast<size_t>(group) < groups.size() ? &groups[group] : nullptr;
}

// The destination comes first, as with memcpy. Copies to a card address pass 1 here and copies
// back to the host pass 2; the flag has to change together with the order of the addresses.
int copy_to_card(const qz_runner_tensor_t* t, int devid) {
  if (t == nullptr) return -1;
  return qzcl_Memcpy(reinterpret_cast<void*>(t->device_addr), t->host_addr, t->size, 1, devid);
}

int copy_to_host(const qz_runner_tensor_t* t, int devid) {
  if (t == nullptr) return -1;
  return qzcl_Memcpy(t->host_addr, reinterpret_cast<void*>(t->device_addr), t->size, 2, devid);
}

// Allocates, clears and binds the card buffer and host mirror of every input (or output) of a
// group. On failure releases the buffers it made, logs and returns -1.
int prepare_buffers(bool input, int group, qzclrtEngineIOInfo io_info, qzclrtEngineIO io,
                    QZCL_IO_BUF_T* buffers, uint32_t count,
                    const QZ_ENGINE_ALLOC_BUFFER_STRATEGY_T strategy[2], int devid) {
  constexpr const char* kFunc = "prepare_io";
  for (uint32_t i = 0; i < count; ++i) {
    QZCL_IO_BUF_T& b = buffers[i];
    // Sizes and dims are asked for per group, since the same input may differ from one shape group
    // to another; names are looked up by index alone.
    const uint64_t size = input ? qzcl_EngineGetInputSizeByIndex(io_info, group, i, devid)
                                : qzcl_EngineGetOutputSizeByIndex(io_info, group, i, devid);
    void* addr = nullptr;
    // strategy[0] decides for inputs and outputs alike. sub_init passes QZ_ENGINE_ABST_DEFAULT, so
    // a normal load takes the qzcl_Malloc branch.
    int rc = strategy[0] != QZ_ENGINE_ABST_DEFAULT ? qzcl_MallocCached(&addr, size, 0, devid)
                                                   : qzcl_Malloc(&addr, size, 0, devid);
    if (rc != 0) {
      // Record i has no buffer yet, so only those before it are released: a failure at index 2
      // frees 0 and 1. The later failure paths pass i + 1, because by then record i owns a buffer
      // as well.
      free_io_index(buffers, i, devid);
      RUNNER_LOG(Error, kFunc,
                 input ? "Malloc input(index: %d, size: %ld) failed! ret=0x%x"
                       : "Malloc output(index: %d, size: %ld) failed! ret=0x%x",
                 static_cast<int>(i), static_cast<long>(size), rc);
      return -1;
    }
    // Recorded at once, so a failure below releases this buffer too.
    b.device_addr = reinterpret_cast<uint64_t>(addr);
    b.size = static_cast<uint32_t>(size);

    // The card buffer is cleared by copying zeros from the host, which briefly takes host memory
    // of the same size for each buffer.
    const std::vector<uint8_t> zeros(size);
    qzcl_Memcpy(addr, zeros.data(), size, 1, devid);

    qzclrtEngineIODims dims{};
    rc = input ? qzcl_EngineGetInputDims(io_info, group, i, &dims, devid)
               : qzcl_EngineGetOutputDims(io_info, group, i, &dims, devid);
    if (rc != 0) {
      free_io_index(buffers, i + 1, devid);
      RUNNER_LOG(Error, kFunc,
                 input ? "Get input dims(index: %d) failed! ret=0x%x"
                       : "Get output dims(index: %d) failed! ret=0x%x",
                 static_cast<int>(i), rc);
      return -1;
    }
    b.index = i;
    b.dims = dims;
    const char* name = input ? qzcl_EngineGetInputNameByIndex(io_info, i, devid)
                             : qzcl_EngineGetOutputNameByIndex(io_info, i, devid);
    // A null name becomes an empty one, because fill_tensors copies it into a std::string, which
    // cannot be built from null.
    b.name = name != nullptr ? name : "";

    void* host = nullptr;
    // The runtime's host memory is preferred, with plain malloc as the fallback. The flag must be
    // set in both branches, or free_io_index would hand the mirror to the wrong allocator.
    if (qzcl_MallocHost(&host, size, devid) == 0 && host != nullptr) {
      b.host_from_runtime = true;
    } else {
      host = std::malloc(size);
      b.host_from_runtime = false;
    }
    if (host != nullptr) std::memset(host, 0, size);
    b.host_addr = host;

    // Binding is what makes an inference use this buffer: qzcl_EngineExecute is given only the IO
    // object, no addresses. The buffer therefore has to outlive the IO's last execution.
    rc = input ? qzcl_EngineSetInputBufferByIndex(io, i, addr, size, devid)
               : qzcl_EngineSetOutputBufferByIndex(io, i, addr, size, devid);
    if (rc != 0) {
      free_io_index(buffers, i + 1, devid);
      RUNNER_LOG(Error, kFunc,
                 input ? "Set input buffer(index: %d, size: %lu) failed! ret=0x%x"
                       : "Set output buffer(index: %d, size: %lu) failed! ret=0x%x",
                 static_cast<int>(i), static_cast<unsigned long>(size), rc);
      return -1;
    }
  }
  return 0;
}

// Releases the groups [0, groups) of a handle, its IO info and its model.
void release_loaded(qz_joint_runner_qzcl_handle_t* handle, int groups, int devid) {
  // `groups` counts the groups whose IO object exists. sub_init passes 0 before creating any, g
  // when creating IO g fails, and g + 1 when IO g exists but its buffers could not be prepared.
  for (int g = 0; g < groups; ++g) {
    free_io(handle->io_datas[g], devid);
    qzcl_EngineDestroyIO(handle->ios[g], devid);
  }
  handle->ios.clear();
  handle->io_datas.clear();
  if (handle->io_info != nullptr) qzcl_EngineDestroyIOInfo(handle->io_info, devid);
  handle->io_info = nullptr;
  qzcl_EngineUnload(handle->model_id, devid);
  // A model_id of 0 marks the handle as empty for init, deinit and inference. The handle itself
  // stays allocated, to be reused by the next init or deleted by deinit.
  handle->model_id = 0;
  handle->context = 0;
}

// Appends one tensor per record, in record order, so a tensor's index equals its position. Tensors
// carry the buffer addresses without owning them: the records free the memory, and tensors must
// not be used after that.
void fill_tensors(const QZCL_IO_BUF_T* buffers, uint32_t count,
                  std::vector<qz_runner_tensor_t>& tensors) {
  for (uint32_t i = 0; i < count; ++i) {
    const QZCL_IO_BUF_T& b = buffers[i];
    qz_runner_tensor_t t;
    t.name = b.name;
    t.index = static_cast<int32_t>(i);
    // The rank is clamped to 0..QZCLRT_MAX_DIMS before it bounds the copy: a count of -1 gives an
    // empty shape, and one above the maximum stops at the end of the dims array instead of reading
    // past it.
    const int32_t rank = b.dims.count < 0                 ? 0
                         : b.dims.count > QZCLRT_MAX_DIMS ? QZCLRT_MAX_DIMS
                                                          : b.dims.count;
    t.shape.assign(b.dims.dims, b.dims.dims + rank);
    t.size = static_cast<int32_t>(b.size);
    t.device_addr = b.device_addr;
    t.host_addr = b.host_addr;
    tensors.push_back(std::move(t));
  }
}

}  // namespace

int qz_runner_qzcl::init(const void* model, uint32_t size, int device) {
  constexpr const char* kFunc = "init";
  // A runner loaded before is released first rather than leaked.
  if (handle != nullptr && handle->model_id != 0) deinit();
  // A handle left by a failed load is reused and reset to its defaults, so nothing of the earlier
  // attempt carries over.
  if (handle == nullptr) handle = new qz_joint_runner_qzcl_handle_t();
  *handle = qz_joint_runner_qzcl_handle_t();
  // Set only after the deinit above, which must release the old model's buffers on the device they
  // were allocated on.
  devid = device;

  // The model image passes through a temporary card buffer: allocate, copy, load from it, free.
  // The caller's `model` memory is read only during this call.
  void* buffer = nullptr;
  qzcl_Malloc(&buffer, size, 2, devid);
  qzcl_Memcpy(buffer, model, size, 1, devid);
  const int rc = qzcl_EngineLoadFromMem(buffer, size, &handle->model_id, devid);
  // The engine keeps its own copy of the model: the image is released whatever the outcome.
  if (buffer != nullptr) qzcl_Free(buffer, devid);
  if (rc != 0) {
    // Keeps a later deinit or init from unloading a model that was never loaded.
    handle->model_id = 0;
    RUNNER_LOG(Error, kFunc, "QZ_ENGINE_CreateHandle");
    return rc;
  }
  return sub_init();
}

// Works in two passes: first every group gets its IO object and buffers, then the tensor lists are
// built. Any failure goes through release_loaded, which also unloads the model that init loaded.
int qz_runner_qzcl::sub_init() {
  constexpr const char* kFunc = "sub_init";
  int rc = qzcl_EngineCreateContext(handle->model_id, &handle->context, devid);
  if (rc != 0) {
    RUNNER_LOG(Error, kFunc, "qzclrtEngineCreateContext failed.");
    release_loaded(handle, 0, devid);
    return rc;
  }
  rc = qzcl_EngineGetIOInfo(handle->model_id, &handle->io_info, devid);
  if (rc != 0) {
    RUNNER_LOG(Error, kFunc, "qzclrtEngineGetIOInfo failed.");
    // Cleared so that release_loaded does not destroy an IO info that was not obtained.
    handle->io_info = nullptr;
    release_loaded(handle, 0, devid);
    return rc;
  }
  rc = qzcl_EngineGetShapeGroupsCount(handle->io_info, &group_count, devid);
  // At least one group is required, because group 0 supplies the default tensors below. A
  // successful call that reports no groups is returned as -1, so that the caller does not take it
  // for success.
  if (rc != 0 || group_count < 1) {
    release_loaded(handle, 0, devid);
    return rc != 0 ? rc : -1;
  }

  handle->ios.assign(group_count, nullptr);
  handle->io_datas.assign(group_count, QZCL_IO_DATA_T{});
  group_input_tensors.assign(group_count, {});
  group_output_tensors.assign(group_count, {});

  for (int g = 0; g < group_count; ++g) {
    rc = qzcl_EngineCreateIO(handle->io_info, &handle->ios[g], devid);
    if (rc != 0) {
      release_loaded(handle, g, devid);
      group_input_tensors.clear();
      group_output_tensors.clear();
      RUNNER_LOG(Error, kFunc, "Create io failed. ret=0x%x", rc);
      return -1;
    }
    QZ_ENGINE_ALLOC_BUFFER_STRATEGY_T strategy[2] = {QZ_ENGINE_ABST_DEFAULT,
                                                     QZ_ENGINE_ABST_DEFAULT};
    rc = prepare_io(g, handle->io_info, handle->ios[g], handle->io_datas[g], strategy, devid);
    if (rc != 0) {
      // IO g exists at this point and its records may hold buffers, for example all inputs when an
      // output failed, so group g is included.
      release_loaded(handle, g + 1, devid);
      group_input_tensors.clear();
      group_output_tensors.clear();
      RUNNER_LOG(Error, kFunc, "prepare_io failed.");
      return rc;
    }
  }

  // Runs only once all groups are ready, so no tensor list ever refers to buffers that a failure
  // has released.
  for (int g = 0; g < group_count; ++g) {
    const QZCL_IO_DATA_T& data = handle->io_datas[g];
    fill_tensors(data.outputs, data.output_count, group_output_tensors[g]);
    fill_tensors(data.inputs, data.input_count, group_input_tensors[g]);
  }
  // Group 0 is the default: the sync calls without a group use these copies, and inference() runs
  // group 0. The copies share the addresses of the group lists.
  output_tensors = group_output_tensors[0];
  input_tensors = group_input_tensors[0];
  return 0;
}

// On failure the record arrays, and the input buffers if the outputs failed, stay in io_data for
// the caller to release; sub_init does so through release_loaded.
int qz_runner_qzcl::prepare_io(int group, qzclrtEngineIOInfo io_info, qzclrtEngineIO io,
                               QZCL_IO_DATA_T& io_data,
                               QZ_ENGINE_ALLOC_BUFFER_STRATEGY_T strategy[2], int device) {
  io_data = QZCL_IO_DATA_T{};
  io_data.input_count = qzcl_EngineGetNumInputs(io_info, device);
  io_data.output_count = qzcl_EngineGetNumOutputs(io_info, device);
  io_data.inputs = new QZCL_IO_BUF_T[io_data.input_count];
  io_data.outputs = new QZCL_IO_BUF_T[io_data.output_count];
  if (prepare_buffers(true, group, io_info, io, io_data.inputs, io_data.input_count, strategy,
                      device) != 0)
    return -1;
  if (prepare_buffers(false, group, io_info, io, io_data.outputs, io_data.output_count, strategy,
                      device) != 0)
    return -1;
  return 0;
}

void qz_runner_qzcl::deinit() {
  if (handle != nullptr && handle->model_id != 0) {
    // Bounded by both counts, so the loop never indexes past the group records that exist.
    const int groups = std::min<int>(group_count, static_cast<int>(handle->io_datas.size()));
    for (int g = 0; g < groups; ++g) {
      free_io(handle->io_datas[g], devid);
      qzcl_EngineDestroyIO(handle->ios[g], devid);
    }
    qzcl_EngineUnload(handle->model_id, devid);
    handle->model_id = 0;
    // The IO info is the runner's too; the engine context ends with the model.
    if (handle->io_info != nullptr) qzcl_EngineDestroyIOInfo(handle->io_info, devid);
    handle->io_info = nullptr;
  }
  // Outside the condition, because a failed init leaves an allocated handle with model_id 0.
  // Deleting null is harmless, so deinit may be called twice or before init.
  delete handle;
  handle = nullptr;
  input_tensors.clear();
  output_tensors.clear();
  input_by_name.clear();
  output_by_name.clear();
  group_input_tensors.clear();
  group_output_tensors.clear();
  group_inputs_by_name.clear();
  group_outputs_by_name.clear();
}

int qz_runner_qzcl::set_affinity(int mask) {
  constexpr const char* kFunc = "set_affinity";
  const uint64_t model_id = handle != nullptr ? handle->model_id : 0;
  const int rc = qzcl_EngineSetAffinity(model_id, static_cast<uint32_t>(mask), devid);
  if (rc != 0) {
    RUNNER_LOG(Error, kFunc, "qzcl_EngineSetAffinity failed ret=0x%x set=0x%x devid=%d", rc, mask,
               devid);
    return rc;
  }
  uint32_t got = 0;
  // The mask is read back for the log only. A failure here is logged but does not change the
  // result, which is that of setting the mask.
  const int get_rc = qzcl_EngineGetAffinity(model_id, &got, devid);
  if (get_rc != 0) {
    RUNNER_LOG(Error, kFunc, "qzcl_EngineGetAffinity failed ret=0x%x devid=%d", get_rc, devid);
  } else if (qzllm::Logger::should_log(qzllm::LogLevel::Info)) {
    RUNNER_LOG(Info, kFunc, "qzcl affinity set=0x%x got=0x%x devid=%d", mask, got, devid);
  }
  return rc;
}

// An index out of range gives -1 without touching the card; otherwise the result is that of the
// copy. The other sync overloads differ only in the tensor they find and the direction they copy.
int qz_runner_qzcl::sync_input(int index) {
  return copy_to_card(tensor_at(input_tensors, index), devid);
}
int qz_runner_qzcl::sync_input(const std::string& name) {
  return copy_to_card(&get_input(name), devid);
}
int qz_runner_qzcl::sync_output(int index) {
  return copy_to_host(tensor_at(output_tensors, index), devid);
}
int qz_runner_qzcl::sync_output(const std::string& name) {
  return copy_to_host(&get_output(name), devid);
}
int qz_runner_qzcl::sync_input(int group, int index) {
  const auto* tensors = group_at(group_input_tensors, group);
  return copy_to_card(tensors ? tensor_at(*tensors, index) : nullptr, devid);
}
int qz_runner_qzcl::sync_input(int group, const std::string& name) {
  return copy_to_card(&get_input(group, name), devid);
}
int qz_runner_qzcl::sync_output(int group, int index) {
  const auto* tensors = group_at(group_output_tensors, group);
  return copy_to_host(tensors ? tensor_at(*tensors, index) : nullptr, devid);
}
int qz_runner_qzcl::sync_output(int group, const std::string& name) {
  return copy_to_host(&get_output(group, name), devid);
}

// Rebinds the IO object only. The tensor lists and buffer records keep the runner's own buffer, so
// syncs still copy to that one and deinit frees that one. The memory at `address` stays the
// caller's and must live as long as inferences use it.
int qz_runner_qzcl::set_input(int group, int i, uint64_t address, uint32_t size) {
  if (handle == nullptr || group < 0 || static_cast<size_t>(group) >= handle->ios.size()) return -1;
  return qzcl_EngineSetInputBufferByIndex(handle->ios[group], static_cast<uint32_t>(i),
                                          reinterpret_cast<void*>(address), size, devid);
}
int qz_runner_qzcl::set_input(int group, const std::string& name, uint64_t address, uint32_t size) {
  return set_input(group, get_input(group, name).index, address, size);
}
int qz_runner_qzcl::set_output(int group, int i, uint64_t address, uint32_t size) {
  if (handle == nullptr || group < 0 || static_cast<size_t>(group) >= handle->ios.size()) return -1;
  return qzcl_EngineSetOutputBufferByIndex(handle->ios[group], static_cast<uint32_t>(i),
                                           reinterpret_cast<void*>(address), size, devid);
}
int qz_runner_qzcl::set_output(int group, const std::string& name, uint64_t address,
                               uint32_t size) {
  return set_output(group, get_output(group, name).index, address, size);
}

int qz_runner_qzcl::inference() { return inference(0); }

int qz_runner_qzcl::inference(int group) {
  // Without a loaded model, or for a group the model does not have, there is nothing to run.
  if (handle == nullptr || handle->model_id == 0 || group < 0 ||
      static_cast<size_t>(group) >= handle->ios.size() ||
      static_cast<size_t>(group) >= group_input_tensors.size())
    return -1;
  const bool profile = QzclProfileEnabled();
  const uint64_t t0 = profile ? NowUs() : 0;
  uint64_t in_sync = 0, exec = 0, out_sync = 0, out_bytes = 0;

  // With this off, the caller brings the inputs to the card first, through sync_input or a buffer
  // bound with set_input.
  if (auto_sync_before_inference) {
    const uint64_t start = profile ? NowUs() : 0;
    for (const qz_runner_tensor_t& t : group_input_tensors[group])
      qzcl_Memcpy(reinterpret_cast<void*>(t.device_addr), t.host_addr, t.size, 1, devid);
    if (profile) in_sync = NowUs() - start;
  }

  const uint64_t exec_start = profile ? NowUs() : 0;
  const int rc = qzcl_EngineExecute(handle->model_id, handle->context, static_cast<uint32_t>(group),
                                    handle->ios[group], devid);
  // A failed run returns before the output copy, so the host mirrors keep their previous contents,
  // and the profile does not count it.
  if (rc != 0) {
    fprintf(stderr, "qzclrtEngineExecute failed. ret=0x%x\n", rc);
    return rc;
  }
  if (profile) exec = NowUs() - exec_start;

  if (auto_sync_after_inference) {
    const uint64_t start = profile ? NowUs() : 0;
    for (const qz_runner_tensor_t& t : group_output_tensors[group]) {
      qzcl_Memcpy(t.host_addr, reinterpret_cast<void*>(t.device_addr), t.size, 2, devid);
      out_bytes += static_cast<uint64_t>(t.size);
    }
    if (profile) out_sync = NowUs() - start;
  }

  if (!profile) return 0;
  agg.n += 1;
  agg.in_sync += in_sync;
  agg.exec += exec;
  agg.out_sync += out_sync;
  agg.total += NowUs() - t0;
  agg.out_bytes += out_bytes;
  const uint64_t now = NowUs();
  // The first profiled inference of a thread only starts the interval, so it never reports by
  // itself.
  if (agg.last == 0) agg.last = now;
  // Reports once a full second has passed: with the last report at 5000000, an inference ending at
  // 5999999 is only summed, and one ending at 6000000 prints. The check runs only after an
  // inference, so an idle thread prints nothing.
  if (now - agg.last > 999999 && agg.n > 0) {
    fprintf(stderr,
            "[qz_runner_qzcl] profile runner=%p devid=%d grpid=%d avg_us{in_sync=%llu exec=%llu "
            "out_sync=%llu total=%llu} out_bytes_avg=%zu n=%llu\n",
            static_cast<void*>(this), devid, group,
            static_cast<unsigned long long>(agg.in_sync / agg.n),
            static_cast<unsigned long long>(agg.exec / agg.n),
            static_cast<unsigned long long>(agg.out_sync / agg.n),
            static_cast<unsigned long long>(agg.total / agg.n),
            static_cast<size_t>(agg.out_bytes / agg.n), static_cast<unsigned long long>(agg.n));
    agg = ProfileAggregate{};
    // The reset also zeroed `last`; without this the next interval would start at the following
    // inference instead of at this report.
    agg.last = now;
  }
  return 0;
}

namespace {

// Prints a shape such as "1 x 3 x 224" without a line break; an empty shape prints nothing.
void print_dims(const std::vector<uint32_t>& shape) {
  for (size_t d = 0; d < shape.size(); ++d)
    printf(d == 0 ? "%d" : " x %d", static_cast<int>(shape[d]));
}

}  // namespace

void print_io_info(const std::vector<qz_runner_tensor_t>& inputs,
                   const std::vector<qz_runner_tensor_t>& outputs) {
  printf("\ninput size: %ld\n", static_cast<long>(inputs.size()));
  for (const qz_runner_tensor_t& t : inputs) {
    // The escape sequences colour the name green and the shape red. The reset is part of the
    // closing puts, which also adds a line break of its own and so leaves a blank line between
    // tensors.
    printf("    name: \x1b[1;32m%8s", t.name.c_str());
    printf(" \x1b[1;31m[%s] ", "unknown");
    printf("\x1b[1;31m[%s]", "unknown");
    printf(" \n        \x1b[1;31m");
    print_dims(t.shape);
    puts("\x1b[0m\n");
  }
  printf("\noutput size: %ld\n", static_cast<long>(outputs.size()));
  for (const qz_runner_tensor_t& t : outputs) {
    printf("    name: \x1b[1;32m%8s \x1b[0m\n        \x1b[1;31m", t.name.c_str());
    print_dims(t.shape);
    puts("\x1b[0m\n");
  }
}
