// Access to the configuration document. There is no validation pass: each key is read where it
// is used, and a wrong key raises the JSON library's own exception, whose text becomes the
// error line that ends the run. Reading never modifies the document, so a channel's threads and
// the statistics line may read the same channel object at once.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace trelvo {

using json = nlohmann::json;

// Reads the whole file as one strict JSON document. A file that cannot be opened gives the
// library's empty-input parse error.
json read_config(const std::string& path);

// A required string: a missing key reads as null; anything but a string is the library's
// type error ("type must be string, but is null"). Asking a non-object gives the library's
// operator[] type error.
std::string required_string(const json& object, const char* key);

// A raw value: the member unchanged, null when missing (also when `object` is no object).
json raw_value(const json& object, const char* key);

// The channel entries of "channels": an array's elements, an object's member values in key
// order, nothing for a missing or null value, and any other value as one (invalid) entry.
std::vector<json> channel_entries(const json& config);

}  // namespace trelvo
