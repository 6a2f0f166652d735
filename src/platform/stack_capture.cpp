/*
 * Walks the stack with the unwinder, which calls record_frame for each frame and passes the Walk
 * along as the shared cursor.
 */
#include "platform/stack_capture.hpp"

#include <unwind.h>

namespace platform {

namespace {

struct Walk {
  std::uint64_t* frames;
  std::size_t max_frames;
  std::size_t count;
};

_Unwind_Reason_Code record_frame(struct _Unwind_Context* ctx, void* arg) {
  auto* walk = static_cast<Walk*>(arg);
  const std::uint64_t ip = _Unwind_GetIP(ctx);
  if (ip == 0) return _URC_END_OF_STACK;
  // Stores before testing the limit, so it relies on capture_stack having turned away a max_frames
  // of 0.
  walk->frames[walk->count++] = ip;
  return walk->count >= walk->max_frames ? _URC_END_OF_STACK : _URC_NO_REASON;
}

}  // namespace

__attribute__((noinline)) std::size_t capture_stack(std::uint64_t* frames, std::size_t max_frames) {
  if (frames == nullptr || max_frames == 0) return 0;
  Walk walk{frames, max_frames, 0};
  _Unwind_Backtrace(record_frame, &walk);
  return walk.count;
}

}  // namespace platform
