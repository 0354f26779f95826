/*
 * Turns a false condition into a std::runtime_error; a true one has no effect.
 */
#include "require.h"

#include <stdexcept>

namespace trelvo {

void require(bool condition, const std::string& message) {
  if (!condition) throw std::runtime_error(message);
}

}  // namespace trelvo
