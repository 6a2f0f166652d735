#pragma once
// Structured events. Components emit ERROR events with a target and the fields
// message, operation and status. No sink is installed by default, so events are
// discarded; tests install one to observe them.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace base {

enum class EventLevel { Error };

struct Event {
  EventLevel level = EventLevel::Error;
  std::string target;
  std::string message;
  std::string operation;
  std::int64_t status = 0;
};

using EventSink = std::function<void(const Event&)>;

// Replaces the process-wide sink; an empty function removes it. Returns the old one.
EventSink set_event_sink(EventSink sink);

void emit_error(std::string_view target, std::string_view message, std::string_view operation,
                std::int64_t status);

}  // namespace base
