// Fuzz target: the copy of a plugin's inference result into detections, with arbitrary counts
// and records.
//
// Input: 8 bytes of count (little-endian), one byte of flags (bit 0: no record array), then
// the records' bytes. The array handed over holds exactly `count` records (the plugin's part
// of the contract) whenever the count is one the host copies; for larger counts it holds only
// what the input gives, and the host must refuse the count without reading.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "plugin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 9) return 0;
  uint64_t count = 0;
  std::memcpy(&count, data, sizeof count);
  const bool no_array = (data[8] & 1) != 0;
  const uint8_t* bytes = data + 9;
  const size_t byte_count = size - 9;

  const bool copied = count <= trelvo::Plugin::kMaxRecords;
  const size_t records = copied ? count : byte_count / sizeof(plugin_detection_t);
  // The records, the input's bytes repeated over the array.
  std::vector<plugin_detection_t> array(records);
  auto* raw = reinterpret_cast<uint8_t*>(array.data());
  for (size_t i = 0; i < records * sizeof(plugin_detection_t); ++i)
    raw[i] = byte_count > 0 ? bytes[i % byte_count] : 0;

  plugin_result_t result;
  result.items = no_array || array.empty() ? nullptr : array.data();
  result.count = count;
  try {
    const std::vector<qzpipeline::ai::Detection> got = trelvo::Plugin::copy_result(result);
    // Only a count the host copies from a real array succeeds, and byte for byte.
    if (!copied || (count > 0 && result.items == nullptr) || got.size() != count) std::abort();
    if (count > 0 && std::memcmp(got.data(), array.data(), count * sizeof(plugin_detection_t)))
      std::abort();
  } catch (const std::runtime_error&) {
    if (copied && result.items != nullptr) std::abort();  // a copyable result was refused
  }
  return 0;
}
