/*
 * Labels the calling thread through pthreads, ignoring any failure.
 */
#include "thread_name.h"

#include <pthread.h>

namespace trelvo {

void name_thread(const std::string& name) {
  // Linux refuses names over 15 bytes plus terminator, leaving the old one.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace trelvo
