// Access to the configuration document. There is no validation pass: each key is read where it
// is used, and a wrong key raises the JSON library's own exception, whose text becomes the
// error line that ends the run. Reading never modifies the document, so a channel's threads and
// the statistics line may read the same channel object at once.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace trelvo {

using json = nlohmann::json;

// Reads the whole file as one strict JSON document. A file that is missing, unreadable or empty
// gives the library's empty-input parse error (parse_error 101 at line 1, column 1, in the
// wording of its later versions); a document nesting more than 128 containers is refused with
// "Configuration nested too deeply (more than 128 levels)" before any of it is copied.
json read_config(const std::string& path);

// A required string: a missing key reads as null; anything but a string is the library's
// type error ("type must be string, but is null"). Asking a non-object gives the library's
// operator[] type error.
std::string required_string(const json& object, const char* key);

// An optional number that must lie in [lo, hi]: a missing key gives `fallback`, a value of
// another type the library's type error, and a number outside the range (infinity included)
// "Invalid <key>: must be a number from <lo> to <hi>". Keeps every later conversion defined.
double bounded_number(const json& object, const char* key, double fallback, double lo, double hi);

// An optional count: any JSON number from 0 to 2^64 - 1, a fraction dropped. A missing key gives
// `fallback`, a value of another type the library's type error, a negative or larger number
// "Invalid <key>: must be a number from 0 to 18446744073709551615".
uint64_t unsigned_number(const json& object, const char* key, uint64_t fallback);

// A raw value: the member unchanged, null when missing (also when `object` is no object).
json raw_value(const json& object, const char* key);

// The channel entries of "channels": an array's elements, an object's member values in key
// order, nothing for a missing or null value, and any other value as one (invalid) entry.
std::vector<json> channel_entries(const json& config);

// Frame rates a run accepts ("output_fps", "source_fps"): the slowest still has a frame period
// that counts in 32-bit microseconds (the main loop's pacing), the fastest is the encoder's limit.
constexpr double kMinFps = 0.0005;
constexpr double kMaxFps = 1000.0;

// True when `fps` lies in [kMinFps, kMaxFps] (so neither infinity nor not-a-number).
bool valid_fps(double fps);

}  // namespace trelvo
