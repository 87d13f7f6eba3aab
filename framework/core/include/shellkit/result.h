#pragma once
// A value or an error text. Errors are plain values: they never travel as exceptions
// between layers.
#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace shellkit {

struct Error {
  std::string message;
};

inline Error make_error(std::string message) { return Error{std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : m_state(std::in_place_index<0>, std::move(value)) {}
  // Lets a function answer with anything its value type is made from (a Json from a
  // string, a bool or nullptr, for instance).
  template <class U>
    requires(!std::is_same_v<std::decay_t<U>, T> && !std::is_same_v<std::decay_t<U>, Error> &&
             !std::is_same_v<std::decay_t<U>, Result> && std::is_constructible_v<T, U>)
  Result(U&& value) : m_state(std::in_place_index<0>, T(std::forward<U>(value))) {}
  Result(Error error) : m_state(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return m_state.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(m_state); }
  const T& value() const& { assert(ok()); return std::get<0>(m_state); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(m_state)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const { assert(!ok()); return std::get<1>(m_state).message; }
  Error take_error() && { assert(!ok()); return std::get<1>(std::move(m_state)); }

 private:
  std::variant<T, Error> m_state;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : m_error(std::move(error.message)), m_failed(true) {}

  bool ok() const { return !m_failed; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { assert(m_failed); return m_error; }
  Error take_error() && { assert(m_failed); return Error{std::move(m_error)}; }

 private:
  std::string m_error;
  bool m_failed = false;
};

}  // namespace shellkit
