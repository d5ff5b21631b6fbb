// Errors as values. Every operation that can fail returns Result<T>, an
// std::expected whose error carries the message text exactly as it reaches
// a client or a log. Wrapping adds a short prefix naming the step:
// Wrap(err, "parse config x.toml") gives "parse config x.toml: <inner>".
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace quarn {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  const std::string& message() const { return message_; }

  // Returns "prefix: message".
  [[nodiscard]] Error wrapped(std::string_view prefix) const {
    std::string text(prefix);
    text += ": ";
    text += message_;
    return Error(std::move(text));
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure: `return Fail("URL must have a host");`
inline std::unexpected<Error> Fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }

// Shorthand for returning a wrapped failure: `return Wrap(r.error(), "step");`
inline std::unexpected<Error> Wrap(const Error& inner, std::string_view prefix) {
  return std::unexpected<Error>(inner.wrapped(prefix));
}

}  // namespace quarn
