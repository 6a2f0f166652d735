#pragma once
// SharedOnceCell: the value of a kernel cache entry. Created empty by the map,
// filled once by the first user outside every map lock; others that arrive while
// the initialiser runs wait for it. An initialiser that fails leaves the cell
// empty, and the next caller runs its own.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "platform/futex.hpp"

namespace quelt_sync {

enum class OnceState : std::uint32_t { incomplete = 0, running = 1, complete = 2, poisoned = 3 };

template <typename V>
class SharedOnceCell {
 public:
  SharedOnceCell() = default;
  SharedOnceCell(const SharedOnceCell&) = delete;
  SharedOnceCell& operator=(const SharedOnceCell&) = delete;

  // The value once complete, else null. Never blocks.
  const V* get() const noexcept {
    if (state_.load(std::memory_order_acquire) != state_word(OnceState::complete)) return nullptr;
    return &*value_;
  }

  // The value, running `init` (a callable returning V) first if the cell is
  // empty. An exception from `init` propagates and leaves the cell empty.
  template <typename F>
  const V& get_or_init(F&& init) {
    if (const V* v = get()) return *v;
    if (claim()) {
      Release release{*this};
      value_.emplace(std::invoke(std::forward<F>(init)));
      release.outcome = OnceState::complete;
    }
    return *value_;
  }

  // Stores `value` if the cell is still empty (first store wins; waits for a
  // running initialiser). True when this call stored it; otherwise `value` is
  // dropped and the earlier value stays.
  bool set(V value) {
    if (get() != nullptr || !claim()) return false;
    Release release{*this};
    value_.emplace(std::move(value));
    release.outcome = OnceState::complete;
    return true;
  }

  OnceState state() const noexcept { return static_cast<OnceState>(state_.load(std::memory_order_acquire)); }

 private:
  static constexpr std::uint32_t state_word(OnceState s) { return static_cast<std::uint32_t>(s); }

  // Ends a claim: publishes the outcome and wakes every waiter, also when the
  // initialiser leaves by an exception (outcome stays `poisoned`).
  struct Release {
    SharedOnceCell& cell;
    OnceState outcome = OnceState::poisoned;
    ~Release() {
      cell.state_.store(state_word(outcome), std::memory_order_release);
      platform::futex_wake_all(cell.state_);
    }
  };

  // True when this caller now runs the initialiser; false once the cell is complete.
  bool claim() {
    std::uint32_t s = state_.load(std::memory_order_acquire);
    for (;;) {
      switch (static_cast<OnceState>(s)) {
        case OnceState::complete:
          return false;
        case OnceState::incomplete:
        case OnceState::poisoned:
          if (state_.compare_exchange_weak(s, state_word(OnceState::running), std::memory_order_acquire,
                                           std::memory_order_acquire))
            return true;
          break;
        case OnceState::running:
          platform::futex_wait(state_, s);
          s = state_.load(std::memory_order_acquire);
          break;
      }
    }
  }

  std::optional<V> value_;
  std::atomic<std::uint32_t> state_{state_word(OnceState::incomplete)};
};

}  // namespace quelt_sync
