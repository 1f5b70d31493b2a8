#pragma once

// The one way the agent reports a failure: a value with a message, returned through Result.
// An error that comes from the system keeps the system's code beside its text, so that code
// decides on codes and never on a message's wording. Wrapping adds context in front of the
// message and keeps the inner error attached, so a caller can still reach the original cause.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

struct Error {
  std::string message;
  std::error_code code;  // the system's code when the system reported the failure, else none
  std::shared_ptr<const Error> inner;

  const std::string& text() const { return message; }
};

inline Error makeError(std::string message) {
  return Error{std::move(message), {}, nullptr};
}

// An error the system reported with this code; its message is the code's own text.
inline Error makeSystemError(std::error_code code) {
  return Error{code.message(), code, nullptr};
}

// An error the system reported with this code, in a message of the caller's that gives the
// context and the code's text.
inline Error makeSystemError(std::error_code code, std::string message) {
  return Error{std::move(message), code, nullptr};
}

// wrapError("disk: ", e) gives an error whose text is "disk: " + e's text, whose code is e's,
// and whose inner is e.
inline Error wrapError(std::string_view prefix, Error inner) {
  std::string text;
  text.reserve(prefix.size() + inner.message.size());
  text.append(prefix).append(inner.message);
  const std::error_code code = inner.code;
  return Error{std::move(text), code, std::make_shared<const Error>(std::move(inner))};
}

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(makeError(std::move(message)));
}

inline std::unexpected<Error> failWith(Error error) {
  return std::unexpected(std::move(error));
}
