#pragma once

#include <string>
#include <utility>
#include <variant>

namespace ulmaren {

// Why a step gave up. `message` is the one line the user or the page may see,
// never a secret; `cause` adds what the library or the system said, for the
// log only.
struct Error {
  std::string message;
  std::string cause;
};

// Either a value or an Error. The shell reports every failure this way and
// turns it into its start-up error line, or its silent update failure, at the
// edge.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

// For steps that produce nothing but can fail; `return {};` is success.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), ok_(false) {}  // NOLINT

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& error() const { return error_; }

 private:
  Error error_;
  bool ok_ = true;
};

inline Error make_error(std::string message, std::string cause = {}) {
  return Error{std::move(message), std::move(cause)};
}

}  // namespace ulmaren
