// Error: the base error value. Its message is one line; a wrapped cause
// follows after ": ", so "reading settings: open /x: No such file" reads
// from the outermost context to the root cause.
//
// Components declare their own error type (often `struct XError : Error`
// with a kind) so that callers can tell their failures apart; they share
// this message discipline.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "base/result.h"

namespace brelm::base {

struct Error {
  std::string message;

  Error() = default;
  explicit Error(std::string m) : message(std::move(m)) {}

  // "<context>: <message>"
  Error wrap(std::string_view context) const& {
    return Error(std::string(context) + ": " + message);
  }
  Error wrap(std::string_view context) && {
    message.insert(0, ": ");
    message.insert(0, context);
    return std::move(*this);
  }
  const std::string& what() const { return message; }
};

// An error from errno-style codes: "<context>: <strerror text>".
Error errno_error(std::string_view context, int err);
Error system_error(std::string_view context, std::error_code ec);

template <class T>
using Expected = Result<T, Error>;
using Status = Result<void, Error>;

}  // namespace brelm::base
