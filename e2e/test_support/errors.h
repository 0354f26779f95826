// Test support: the message of the runtime error a piece of code throws.
#pragma once

#include <stdexcept>
#include <string>

namespace trelvo::testing {

// The message of the std::runtime_error `body` throws, or "" when it throws none.
template <typename Body>
std::string error_of(Body body) {
  try {
    body();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

}  // namespace trelvo::testing
