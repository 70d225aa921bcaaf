// IoError: a failed system call, with the operating system's error number
// kept beside the one-line message so that callers can tell "not found"
// from "permission denied" without reading text. It is an Error, so it
// converts to one wherever only the message matters.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brelm::base {

struct IoError : Error {
  int code = 0;  // errno value; 0 when the failure has none

  IoError() = default;
  IoError(std::string message, int c) : Error(std::move(message)), code(c) {}
};

// "<context>: <strerror(err)>" with code `err`; with an empty context just
// the system's description ("No such file or directory").
IoError io_error(std::string_view context, int err);

// A path as text for messages: invalid UTF-8 shown as U+FFFD.
std::string display_path(const std::filesystem::path& path);

}  // namespace brelm::base
