#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

// An error is a value with a message. Wrapping adds context in front of the message and keeps
// the inner error attached, so a caller can still reach the original cause.
struct Error {
  std::string message;
  std::shared_ptr<const Error> inner;

  const std::string& text() const { return message; }
};

inline Error makeError(std::string message) {
  return Error{std::move(message), nullptr};
}

// wrapError("disk: ", e) gives an error whose text is "disk: " + e's text and whose inner is e.
inline Error wrapError(std::string_view prefix, Error inner) {
  std::string text;
  text.reserve(prefix.size() + inner.message.size());
  text.append(prefix).append(inner.message);
  return Error{std::move(text), std::make_shared<const Error>(std::move(inner))};
}

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(makeError(std::move(message)));
}
