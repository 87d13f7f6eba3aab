#pragma once
// A value or a typed error, for results whose callers branch on the kind of failure.
#include <cassert>
#include <utility>
#include <variant>

namespace varlo::signin {

template <class T, class E>
class [[nodiscard]] Outcome {
 public:
  Outcome(T value) : m_state(std::in_place_index<0>, std::move(value)) {}
  Outcome(E error) : m_state(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return m_state.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(m_state); }
  const T& value() const& { assert(ok()); return std::get<0>(m_state); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(m_state)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const E& error() const { assert(!ok()); return std::get<1>(m_state); }

 private:
  std::variant<T, E> m_state;
};

}  // namespace varlo::signin
