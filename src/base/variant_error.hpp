#pragma once
// A closed error type: one of several variant records, converted implicitly from any
// of them, so `return fail(Overflow{"..."})` reads like the error it builds.
#include <type_traits>
#include <utility>
#include <variant>

namespace base {

template <typename... Kinds>
struct VariantError {
  using Kind = std::variant<Kinds...>;
  Kind kind;

  template <typename V>
    requires std::is_constructible_v<Kind, V&&>
  VariantError(V&& v) : kind(std::forward<V>(v)) {}

  template <typename V>
  bool is() const {
    return std::holds_alternative<V>(kind);
  }
  template <typename V>
  const V& as() const {
    return std::get<V>(kind);
  }
  bool operator==(const VariantError&) const = default;
};

}  // namespace base
