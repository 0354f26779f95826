#include "config.h"

#include <fstream>

namespace trelvo {

json read_config(const std::string& path) {
  std::ifstream stream(path);
  return json::parse(stream);
}

std::string required_string(const json& object, const char* key) {
  if (!object.is_object()) {
    // Let the library raise its own error for an object access on a non-object; the copy is of
    // a scalar or an array entry of the configuration, never large.
    json copy = object;
    return copy[key].get<std::string>();
  }
  auto it = object.find(key);
  if (it == object.end()) return json(nullptr).get<std::string>();
  return it->get<std::string>();
}

json raw_value(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? json(nullptr) : *it;
}

std::vector<json> channel_entries(const json& config) {
  std::vector<json> entries;
  const json channels = config.is_object() ? raw_value(config, "channels") : json(nullptr);
  if (channels.is_null()) return entries;
  if (channels.is_array() || channels.is_object()) {
    for (const json& entry : channels) entries.push_back(entry);
  } else {
    entries.push_back(channels);
  }
  return entries;
}

}  // namespace trelvo
