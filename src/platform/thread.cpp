/*
 * Sets the calling thread's name through pthread after cutting it to 15 bytes.
 */
#include "platform/thread.h"

#include <pthread.h>

#include <cstring>
#include <string>

namespace platform {

void NameThisThread(const char* name) {
  std::string cut(name, strnlen(name, 15));
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

}  // namespace platform
