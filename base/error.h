// Error values. Every fallible call returns std::expected<T, Error>; the text of
// an error names the step, the subject and the cause ("tmux new-session ws-a:
// exit status 1: ..."). Wrapping adds a prefix but keeps the cause, so a caller
// can still ask whether a well-known (sentinel) error lies underneath.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace base {

class Error {
 public:
  // A new error with no cause. Two errors made this way are never `is` each
  // other, even with equal texts: sentinels are compared by identity.
  explicit Error(std::string message);

  const std::string& message() const { return node_->message; }

  // A new error whose text is `message` and whose cause is *this.
  Error wrap(std::string message) const;
  // Shorthand for wrap(prefix + ": " + message()).
  Error prefixed(std::string_view prefix) const;

  // True when this error or any error it wraps is `target` (same identity).
  bool is(const Error& target) const;

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(const Error& e) { return std::unexpected<Error>(e); }

// Formats a new error: errorf("tmux kill-session {}: {}", name, cause.message()).
template <class... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Formats a wrapping error whose cause is `cause` (the %w of the agent's texts).
template <class... Args>
Error wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return cause.wrap(fmt::format(f, std::forward<Args>(args)...));
}

// The system's message for the errno value `err`, as the system spells it
// ("No such file or directory"): the desktop shows it so.
std::string system_text(int err);
// The same in lower case, as the agent's texts have it ("no such file or
// directory").
std::string errno_text(int err);
// "step: reason" for the errno value `err`, the step naming what failed and
// on what ("open /x", "socket").
Error errno_error(std::string_view step, int err);

// Go's %q: a double-quoted string with Go escapes (\", \\, \n, \t, \xNN for
// invalid bytes and ASCII controls, \u/\U for every other code point that is
// not a letter, mark, number, punctuation, symbol or the ASCII space).
std::string quote(std::string_view s);

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
