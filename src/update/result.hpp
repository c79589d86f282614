#pragma once

#include <string>
#include <utility>
#include <variant>

namespace ulmaren::update {

// Why an update step gave up. `message` is the description the step is known
// by; `cause` adds what the library or the system said, for the log only.
struct Error {
  std::string message;
  std::string cause;
};

// A value or the reason there is none. Steps return this instead of throwing,
// and the flow turns it into its single silent failure at the end.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value)
      : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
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

// For steps that produce nothing but can fail.
using Status = Result<std::monostate>;

inline Status success() { return std::monostate{}; }

inline Error makeError(std::string message, std::string cause = {}) {
  return Error{std::move(message), std::move(cause)};
}

}  // namespace ulmaren::update
