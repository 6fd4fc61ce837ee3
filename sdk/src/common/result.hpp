// Result<T, E>: a value or an error, for fallible operations (no exceptions cross layers).
// The error's display text is what the user eventually sees.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace orvik {

// A type of its own for errors, so a Result<std::string> can tell a returned text from a failure.
template <typename E>
struct Err {
  E error;
};

// Decays the argument type, so the Err owns a copy or a moved value and never a reference.
template <typename E>
Err<std::decay_t<E>> err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}
// Chosen for string literals, so the error owns its text as a std::string.
inline Err<std::string> err(const char* e) { return Err<std::string>{std::string(e)}; }

template <typename T, typename E = std::string>
class [[nodiscard]] Result {
 public:
  // Implicit, so a function can return a plain value. Selecting by index keeps this valid when T
  // and E are the same type.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <typename F, typename = std::enable_if_t<std::is_constructible_v<E, F>>>
  Result(Err<F> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Needs ok(); on an error std::get throws std::bad_variant_access.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

// Success carries nothing, so an empty optional stands for it.
template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <typename F, typename = std::enable_if_t<std::is_constructible_v<E, F>>>
  Result(Err<F> e) : error_(E(std::move(e.error))) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Call only after ok() returned false: unlike std::get above, dereferencing an empty optional is
  // undefined.
  const E& error() const& { return *error_; }
  E&& error() && { return std::move(*error_); }

 private:
  std::optional<E> error_;  // E need not be default-constructible
};

}  // namespace orvik
