#include "qz_runner_base.h"

#include <stdexcept>

int qz_runner_base::set_affinity(int) { return -1; }

// The layout of a single four-dimensional input is NHWC.
int qz_runner_base::get_algo_width() {
  if (input_tensors.size() != 1 || input_tensors[0].shape.size() != 4) return -1;
  return static_cast<int>(input_tensors[0].shape[2]);
}

int qz_runner_base::get_algo_height() {
  if (input_tensors.size() != 1 || input_tensors[0].shape.size() != 4) return -1;
  return static_cast<int>(input_tensors[0].shape[1]);
}

// Index accessors throw std::out_of_range past the end rather than read past the lists.
qz_runner_tensor_t& qz_runner_base::get_input(int i) { return input_tensors.at(i); }
qz_runner_tensor_t& qz_runner_base::get_output(int i) { return output_tensors.at(i); }
qz_runner_tensor_t& qz_runner_base::get_input(int group, int i) {
  return group_input_tensors.at(group).at(i);
}
qz_runner_tensor_t& qz_runner_base::get_output(int group, int i) {
  return group_output_tensors.at(group).at(i);
}

namespace {

// Name index over `tensors`, built on first use; deinit empties it.
qz_runner_tensor_t& lookup(std::map<std::string, qz_runner_tensor_t>& index,
                           const std::vector<qz_runner_tensor_t>& tensors, const std::string& name,
                           const char* missing) {
  if (index.empty())
    for (const qz_runner_tensor_t& t : tensors) index.emplace(t.name, t);
  auto it = index.find(name);
  if (it == index.end()) throw std::runtime_error(missing + name);
  return it->second;
}

// Per-name index across groups: element g of the vector under a name is that tensor in group g.
qz_runner_tensor_t& lookup(std::map<std::string, std::vector<qz_runner_tensor_t>>& index,
                           const std::vector<std::vector<qz_runner_tensor_t>>& groups, int group,
                           const std::string& name, const char* missing) {
  if (index.empty())
    for (const std::vector<qz_runner_tensor_t>& tensors : groups)
      for (const qz_runner_tensor_t& t : tensors) index[t.name].push_back(t);
  auto it = index.find(name);
  if (it == index.end()) throw std::runtime_error(missing + name);
  return it->second.at(group);
}

}  // namespace

qz_runner_tensor_t& qz_runner_base::get_input(const std::string& name) {
  return lookup(input_by_name, input_tensors, name, "input tensor not found: ");
}

qz_runner_tensor_t& qz_runner_base::get_output(const std::string& name) {
  return lookup(output_by_name, output_tensors, name, "output tensor not found: ");
}

qz_runner_tensor_t& qz_runner_base::get_input(int group, const std::string& name) {
  return lookup(group_inputs_by_name, group_input_tensors, group, name, "input tensor not found: ");
}

qz_runner_tensor_t& qz_runner_base::get_output(int group, const std::string& name) {
  return lookup(group_outputs_by_name, group_output_tensors, group, name,
                "output tensor not found: ");
}
