// The outcome of an operation at an I/O boundary (files, sockets, the network, the
// database): success, or the text of what went wrong, with the system error number where
// one exists. Result<T> carries a value on success; Status is Result<void>. Callers test it
// with ok() and log error() in the words of their own part; nothing is thrown.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace tracker {

// The failure side of a Result; converts to a Result of any type.
struct Failure {
  std::string text;
  int code = 0;  // errno or a library's error number; 0 when none applies
};

inline Failure fail(std::string text, int code = 0) { return Failure{std::move(text), code}; }

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Failure failure) : state_(std::move(failure)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Only on success.
  const T& value() const& { return std::get<0>(state_); }
  T& value() & { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const T* operator->() const { return &value(); }
  T* operator->() { return &value(); }
  const T& operator*() const& { return value(); }

  // Only on failure.
  const std::string& error() const { return std::get<1>(state_).text; }
  int code() const { return ok() ? 0 : std::get<1>(state_).code; }
  const Failure& failure() const { return std::get<1>(state_); }

 private:
  std::variant<T, Failure> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure failure) : failed_(true), failure_(std::move(failure)) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return failure_.text; }
  int code() const { return failure_.code; }
  const Failure& failure() const { return failure_; }

 private:
  bool failed_ = false;
  Failure failure_;
};

using Status = Result<void>;

inline Status okStatus() { return Status(); }

}  // namespace tracker
