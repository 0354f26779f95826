#include "thread_priority.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace trelvo {

void lower_thread_priority(int steps) {
  // On Linux a nice value belongs to the thread named by its id, not to the whole process.
  const id_t self = static_cast<id_t>(gettid());
  errno = 0;
  const int now = getpriority(PRIO_PROCESS, self);
  if (errno != 0) return;
  setpriority(PRIO_PROCESS, self, now + steps);
}

}  // namespace trelvo
