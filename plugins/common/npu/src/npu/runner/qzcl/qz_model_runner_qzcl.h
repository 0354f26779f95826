// Card runner: the only implementation of qz_runner_base. Loads a compiled model onto the card
// through the card manager's wrappers, binds one card buffer and one host mirror to every input
// and output of every shape group, and executes the model.
//
// With both auto-sync flags set (the default) `inference` copies every input mirror to the card
// before executing and every output back after; owners that move data themselves clear them.
// QZP_QZCL_PROFILE (non-empty, not "0") makes `inference` print a timing report on standard
// error about once a second per thread.
//
// Threads: one thread at a time per runner; the card context of that thread comes from the card
// manager on first use. The profiling accumulator is per thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qz_runner_base.h"
#include "qzcl/qzcl_rt.h"

// Buffer allocation strategies of the runtime; only plain device memory (0) is used.
enum QZ_ENGINE_ALLOC_BUFFER_STRATEGY_T {
  QZ_ENGINE_ABST_DEFAULT = 0,
  QZ_ENGINE_ABST_CACHED = 1,
};

// One bound buffer. Arrays of it are allocated with new[].
struct QZCL_IO_BUF_T {
  uint32_t index = 0;              // tensor index
  uint32_t size = 0;               // byte size
  uint64_t device_addr = 0;        // card buffer
  void* host_addr = nullptr;       // host mirror
  bool host_from_runtime = false;  // mirror from qzcl_MallocHost (else malloc)
  std::string name;                // tensor name
  qzclrtEngineIODims dims{};       // dimensions as the runtime reports them
};

// The buffers of one shape group.
struct QZCL_IO_DATA_T {
  uint32_t input_count = 0;
  uint32_t output_count = 0;
  QZCL_IO_BUF_T* inputs = nullptr;
  QZCL_IO_BUF_T* outputs = nullptr;
};

// Runtime objects of one loaded model, owned by the runner.
struct qz_joint_runner_qzcl_handle_t {
  uint64_t model_id = 0;                 // 0 = no model
  uint64_t context = 0;                  // engine context
  qzclrtEngineIOInfo io_info = nullptr;  // IO description
  std::vector<qzclrtEngineIO> ios;       // one IO object per group
  std::vector<QZCL_IO_DATA_T> io_datas;  // one set of buffers per group
};

class qz_runner_qzcl : public qz_runner_base {
 public:
  qz_runner_qzcl() = default;
  // Releases what the runner still holds, also the handle a failed init leaves behind.
  ~qz_runner_qzcl() { deinit(); }
  qz_runner_qzcl(const qz_runner_qzcl&) = delete;
  qz_runner_qzcl& operator=(const qz_runner_qzcl&) = delete;

  int devid = 0;                                   // card index of every wrapper call
  qz_joint_runner_qzcl_handle_t* handle = nullptr; // owned; created by the first init
  int32_t group_count = 0;                         // shape groups of the loaded model
  bool auto_sync_before_inference = true;          // copy input mirrors to the card first
  bool auto_sync_after_inference = true;           // copy outputs to their mirrors afterwards

  // 0 on success, else the failing runtime code (or -1); logs what failed. Nothing throws.
  int init(const void* model, uint32_t size, int devid) override;
  // Releases buffers, IO objects and the model; back to no handle and empty tensor lists.
  void deinit() override;
  int set_affinity(int mask) override;

  int sync_input(int index) override;
  int sync_input(const std::string& name) override;
  int sync_output(int index) override;
  int sync_output(const std::string& name) override;
  int sync_input(int group, int index) override;
  int sync_input(int group, const std::string& name) override;
  int sync_output(int group, int index) override;
  int sync_output(int group, const std::string& name) override;

  // Rebind tensor `i` (or the tensor called `name`) of `group` to another card buffer. The
  // tensor records are left as they are.
  int set_input(int group, int i, uint64_t address, uint32_t size);
  int set_input(int group, const std::string& name, uint64_t address, uint32_t size);
  int set_output(int group, int i, uint64_t address, uint32_t size);
  int set_output(int group, const std::string& name, uint64_t address, uint32_t size);

  int inference() override;           // group 0
  int inference(int group) override;  // 0, or the execute code

 private:
  int sub_init();
  int prepare_io(int group, qzclrtEngineIOInfo io_info, qzclrtEngineIO io,
                 QZCL_IO_DATA_T& io_data, QZ_ENGINE_ALLOC_BUFFER_STRATEGY_T strategy[2], int devid);
};

// Prints input and output tensor lists (names and dimensions) on standard output.
void print_io_info(const std::vector<qz_runner_tensor_t>& inputs,
                   const std::vector<qz_runner_tensor_t>& outputs);
