// Runner interface: one neural-network model loaded on the card, described by tensor records.
//
// qz_runner_base holds the tensor records of every shape group and the lazily built name
// indexes; its implementation (qz_runner_qzcl) fills them when it loads a model. Group 0 is the
// default group: its tensors are also the plain `input_tensors` / `output_tensors` lists.
//
// Threads: a runner is used by one thread at a time (built on the thread that creates the
// channel, then run on the channel's AI thread). Nothing in it is locked.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// One tensor of a loaded model. `host_addr` is the host mirror of `size` bytes owned by the
// runner: it stays valid until the runner's deinit.
struct qz_runner_tensor_t {
  std::string name;             // tensor name from the model
  int32_t index = 0;            // position among its group's inputs or outputs
  std::vector<uint32_t> shape;  // dimensions, outermost first
  int32_t size = 0;             // byte size
  uint64_t device_addr = 0;     // the tensor's buffer on the card
  void* host_addr = nullptr;    // host mirror
};

// No virtual destructor: owners hold the concrete runner by value.
class qz_runner_base {
 public:
  std::vector<qz_runner_tensor_t> output_tensors;  // group 0 outputs
  std::vector<qz_runner_tensor_t> input_tensors;   // group 0 inputs
  std::vector<std::vector<qz_runner_tensor_t>> group_output_tensors;  // one list per group
  std::vector<std::vector<qz_runner_tensor_t>> group_input_tensors;   // one list per group
  std::map<std::string, qz_runner_tensor_t> output_by_name;           // built on first lookup
  std::map<std::string, qz_runner_tensor_t> input_by_name;            // built on first lookup
  std::map<std::string, std::vector<qz_runner_tensor_t>> group_outputs_by_name;  // per group
  std::map<std::string, std::vector<qz_runner_tensor_t>> group_inputs_by_name;   // per group

  virtual int init(const void* model, uint32_t size, int devid) = 0;
  virtual void deinit() = 0;
  virtual int set_affinity(int mask);
  virtual int sync_input(int index) = 0;
  virtual int sync_input(const std::string& name) = 0;
  virtual int sync_output(int index) = 0;
  virtual int sync_output(const std::string& name) = 0;
  virtual int sync_input(int group, int index) = 0;
  virtual int sync_input(int group, const std::string& name) = 0;
  virtual int sync_output(int group, int index) = 0;
  virtual int sync_output(int group, const std::string& name) = 0;
  // Model input width / height when there is exactly one four-dimensional (NHWC) input, else -1.
  virtual int get_algo_width();
  virtual int get_algo_height();
  virtual int inference() = 0;
  virtual int inference(int group) = 0;

  // Records of group 0, or of `group`; an index past the end throws std::out_of_range.
  qz_runner_tensor_t& get_input(int i);
  qz_runner_tensor_t& get_output(int i);
  qz_runner_tensor_t& get_input(int group, int i);
  qz_runner_tensor_t& get_output(int group, int i);
  // Lookups by name; throw std::runtime_error "input tensor not found: <name>" or
  // "output tensor not found: <name>" (and std::out_of_range for a group past the end).
  qz_runner_tensor_t& get_input(const std::string& name);
  qz_runner_tensor_t& get_output(const std::string& name);
  qz_runner_tensor_t& get_input(int group, const std::string& name);
  qz_runner_tensor_t& get_output(int group, const std::string& name);
};
