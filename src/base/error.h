// Error values and Result<T>: every fallible operation returns one of these, never throws
// across a module boundary.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

namespace qv {

// What kind of failure an Error is. Wrapping keeps the code, so a caller recognises a
// sentinel such as kRefused however many prefixes were added in between.
enum class ErrorCode {
  kGeneric,
  kRefused,   // the server answered 401: the credential is refused
  kCanceled,  // the caller's context was cancelled (stop requested)
  kDeadline,  // the caller's deadline passed
  kBusy,      // the database stayed locked by another connection
  kNotFound,  // a file or program that does not exist
};

class Error {
 public:
  explicit Error(std::string message, ErrorCode code = ErrorCode::kGeneric)
      : message_(std::move(message)), code_(code) {}

  const std::string& message() const { return message_; }
  ErrorCode code() const { return code_; }
  bool is(ErrorCode code) const { return code_ == code; }

  // prefix + message, keeping the code: wrap("spool: ") gives "spool: <message>".
  Error wrap(std::string_view prefix) const { return Error(std::string(prefix) + message_, code_); }

 private:
  std::string message_;
  ErrorCode code_;
};

// A value or an Error, shaped like std::expected<T, Error>. No default constructor: a
// Result always says which of the two it holds.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Success or an Error, for operations without a value.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)), ok_(false) {}  // NOLINT: implicit by design

  static Status ok() { return Status(); }

  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& error() const { return error_; }

 private:
  Error error_{""};
  bool ok_ = true;
};

// The system's text for an errno value ("No such file or directory").
inline std::string errnoText(int err) {
  return std::error_code(err, std::generic_category()).message();
}

// The same text beginning in lower case, as a message continues it after a colon
// ("open /etc/x: no such file or directory").
inline std::string errnoTextLower(int err) {
  std::string s = errnoText(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// A failed system call on a path: "<op> <path>: <errno text>", coded kNotFound when the
// path does not exist.
inline Error errnoError(std::string_view op, std::string_view path, int err) {
  return Error(std::string(op) + " " + std::string(path) + ": " + errnoText(err),
               err == ENOENT ? ErrorCode::kNotFound : ErrorCode::kGeneric);
}

}  // namespace qv
