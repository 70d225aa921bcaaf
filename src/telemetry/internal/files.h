// File helpers the telemetry writers share.
#pragma once

#include <string_view>

#include "base/io_error.h"
#include "base/result.h"

namespace brelm::telemetry::internal {

// Writes all of `bytes` to `fd`, again after a short or interrupted write;
// a write that accepts nothing fails.
base::Result<void, base::IoError> write_fully(int fd, std::string_view bytes);

}  // namespace brelm::telemetry::internal
