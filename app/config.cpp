#include "config.h"

#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace trelvo {

namespace {

// Containers the configuration may nest. The library copies, compares and prints documents
// recursively, so a document nested deep enough overflows the stack of whichever thread touches
// it; no real configuration comes near this.
constexpr int kMaxDepth = 128;

// The library's own error for an empty input, worded as its later versions word it (older ones
// report the same case as an unexpected end of input).
json::parse_error empty_input() {
  nlohmann::detail::position_t position;
  position.chars_read_total = 1;
  position.chars_read_current_line = 1;
  position.lines_read = 0;
  return json::parse_error::create(101, position,
                                   "attempting to parse an empty input; check that your input "
                                   "string or stream contains the expected JSON",
                                   nullptr);
}

}  // namespace

json read_config(const std::string& path) {
  std::ifstream stream(path, std::ios::binary);
  // A file that cannot be opened, or opens but cannot be read (a directory), reads as empty.
  if (!stream.is_open() || stream.peek() == std::ifstream::traits_type::eof()) throw empty_input();
  // The depth is checked while parsing, before any part of the document is copied.
  const json::parser_callback_t limit_depth = [](int depth, json::parse_event_t event, json&) {
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        depth >= kMaxDepth) {
      throw std::runtime_error("Configuration nested too deeply (more than " +
                               std::to_string(kMaxDepth) + " levels)");
    }
    return true;
  };
  return json::parse(stream, limit_depth);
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

double bounded_number(const json& object, const char* key, double fallback, double lo, double hi) {
  const double value = object.value(key, fallback);
  if (!(value >= lo && value <= hi)) {
    char range[64];
    std::snprintf(range, sizeof(range), "%g to %g", lo, hi);
    throw std::runtime_error(std::string("Invalid ") + key + ": must be a number from " + range);
  }
  return value;
}

uint64_t unsigned_number(const json& object, const char* key, uint64_t fallback) {
  if (!object.is_object()) return object.value(key, fallback);  // the library's type error
  const auto it = object.find(key);
  if (it == object.end()) return fallback;
  // 2^64 as a double: every double below it converts to a 64-bit unsigned integer.
  constexpr double kLimit = 18446744073709551616.0;
  const bool fits = it->is_number_unsigned() ||
                    (it->is_number_integer() && it->get<int64_t>() >= 0) ||
                    (it->is_number_float() && it->get<double>() >= 0 && it->get<double>() < kLimit);
  if (it->is_number() && !fits) {
    throw std::runtime_error(std::string("Invalid ") + key +
                             ": must be a number from 0 to 18446744073709551615");
  }
  return it->get<uint64_t>();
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

bool valid_fps(double fps) { return fps >= kMinFps && fps <= kMaxFps; }

}  // namespace trelvo
