// Error values carried through every layer: a message text plus an optional
// wrapped cause, returned inside std::expected. Nothing is thrown across layers.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace pb {

// ErrorKind marks the few errors that callers test for by identity rather than
// by text (end of stream, cancellation, a closed connection).
enum class ErrorKind : std::uint8_t {
  kOther = 0,
  kEOF,            // clean end of a stream before any byte of the next item
  kUnexpectedEOF,  // stream ended inside an item
  kCanceled,       // the caller's stop token fired
  kClosed,         // the connection or stream was closed
  kTimeout,
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kOther);

  // Wrap gives "prefix: inner" and keeps inner reachable through cause().
  static Error Wrap(std::string_view prefix, Error inner);

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  // The wrapped inner error, or nullptr.
  const Error* cause() const { return cause_.get(); }
  // True when this error or any error it wraps has the given kind.
  bool Is(ErrorKind kind) const;
  // The innermost error of the chain.
  const Error& Root() const;

 private:
  std::string message_;
  ErrorKind kind_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::kOther) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Wrapped(std::string_view prefix, Error inner) {
  return std::unexpected<Error>(Error::Wrap(prefix, std::move(inner)));
}

// Common sentinel errors.
Error EOFError();            // "EOF"
Error UnexpectedEOFError();  // "unexpected EOF"
Error CanceledError();       // "canceled"

// Quote formats s as %q: double quotes around it, backslash escapes for '"',
// '\\' and non-printable characters; printable non-ASCII text stays as it is.
// Invalid UTF-8 bytes come out as \xNN.
std::string Quote(std::string_view s);

// ErrnoError gives the system's text for an errno value, prefixed with the
// operation and path as the OS tools print them ("open /x: No such file or directory").
Error ErrnoError(std::string_view op, std::string_view path, int err);

}  // namespace pb
