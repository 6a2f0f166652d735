/*
 * Starts detached threads that name themselves before running their body, and reads the calling
 * thread's name back.
 */
#include "platform/named_thread.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>

namespace platform {

std::expected<void, std::string> spawn_named_detached(const char* name, std::function<void()> body) {
  try {
    std::string owned_name(name);
    // The thread owns its copy of the name, since it can outlive the caller's pointer. The catch
    // below covers only starting the thread: an exception leaving the body ends the process.
    std::thread t([owned_name = std::move(owned_name), body = std::move(body)]() mutable {
      // Named from inside so the name is in place before the body runs.
      std::string short_name = owned_name.substr(0, 15);
      ::pthread_setname_np(::pthread_self(), short_name.c_str());
      body();
    });
    t.detach();
    return {};
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::string current_thread_name() {
  char buf[32] = {};
  if (::pthread_getname_np(::pthread_self(), buf, sizeof buf) != 0) return {};
  return std::string(buf);
}

}  // namespace platform
