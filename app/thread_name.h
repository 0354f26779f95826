// Names for the process's own threads, so that `top -H` and debuggers tell the channel threads
// apart. Each thread names itself.
#pragma once

#include <string>

namespace trelvo {

// Names the calling thread (first 15 characters).
void name_thread(const std::string& name);

}  // namespace trelvo
