/*
 * Calls getrandom until the buffer is full, as one call may deliver less or be interrupted; after
 * a failure the buffer may be partly filled.
 */
#include "platform/system_random.hpp"

#include <cerrno>

#include <sys/random.h>

namespace platform {

bool fill_system_random(void* out, std::size_t len) {
  auto* p = static_cast<unsigned char*>(out);
  while (len > 0) {
    ssize_t got = getrandom(p, len, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += got;
    len -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace platform
