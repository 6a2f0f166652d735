#pragma once
// The internal stop: a broken invariant ends the current operation. It is the only
// exception type the system throws on purpose; the Python entry wrappers catch it
// and raise the panic exception instead of letting it cross into the interpreter.
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace base {

struct Stop {
  std::string message;
  const char* what() const noexcept { return message.c_str(); }
};

[[noreturn]] void stop(std::string message);

// stop(fmt, args...) formats with {fmt} positional holes first.
template <typename... Args>
[[noreturn]] void stopf(fmt::format_string<Args...> f, Args&&... args) {
  stop(fmt::format(f, std::forward<Args>(args)...));
}

// "invariant: <condition>" stops for broken internal conditions.
#define DRAVENT_INVARIANT(cond)                                 \
  do {                                                          \
    if (!(cond)) ::base::stop("invariant: " #cond);             \
  } while (0)

// Stop with "<text>: <diagnostic form of err>", for errors that cannot happen
// when the caller's own preconditions hold.
template <typename E>
[[noreturn]] void stop_with(std::string_view text, const E& err) {
  std::string m(text);
  m += ": ";
  m += debug_string(err);
  stop(std::move(m));
}

}  // namespace base
