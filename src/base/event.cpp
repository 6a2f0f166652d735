/*
 * Keeps one process-wide sink in a mutex-guarded slot that installing swaps and emitting reads. An
 * emitter copies the pointer under the lock and calls through that copy, so a sink replaced
 * meanwhile lives until the call returns.
 */
#include "base/event.hpp"

#include <memory>
#include <mutex>

namespace base {
namespace {

std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}
// Held by shared_ptr so an emitter can call the sink without holding the lock.
std::shared_ptr<EventSink>& sink_slot() {
  static std::shared_ptr<EventSink> s;
  return s;
}

}  // namespace

EventSink set_event_sink(EventSink sink) {
  std::lock_guard lock(sink_mutex());
  auto old = sink_slot();
  sink_slot() = sink ? std::make_shared<EventSink>(std::move(sink)) : nullptr;
  // Returned as a copy, since an emitter may still be running the shared one.
  return old ? *old : EventSink{};
}

void emit_error(std::string_view target, std::string_view message, std::string_view operation,
                std::int64_t status) {
  std::shared_ptr<EventSink> sink;
  {
    std::lock_guard lock(sink_mutex());
    sink = sink_slot();
  }
  if (!sink) return;
  (*sink)(Event{EventLevel::Error, std::string(target), std::string(message), std::string(operation),
                status});
}

}  // namespace base
