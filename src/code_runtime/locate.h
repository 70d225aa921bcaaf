// Where the code host `brelm-code-host` is found. Three places are asked in
// a fixed order, and the first one that is present decides:
//   1. the configured path (the code_mode section's `host_path`),
//   2. the environment variable Y_LORN_CODE_HOST (its name derived from the
//      product name; set to the empty string it counts as unset),
//   3. a file `brelm-code-host` beside the running executable.
// The chosen path must then be absolute, name a regular file (links are
// followed) and not be writable by others; a path that fails is reported,
// never replaced by a later place, so a wrong setting is not masked.
//
// Nothing is cached: every start of a host looks again. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"

namespace brelm::code_runtime {

namespace fs = std::filesystem;

inline constexpr std::string_view kHostBinaryName = "brelm-code-host";

struct LocateError {
  enum class Kind : uint8_t { kNotAbsolute, kNotRegularFile, kWorldWritable, kNotFound };
  Kind kind = Kind::kNotFound;
  fs::path path;  // the offending path; empty for kNotFound

  // "host path `{}` is not absolute", "... is not an existing regular
  // file", "... is world-writable", or "host binary `brelm-code-host` not
  // found (host_path, env var, beside executable)". Paths print as text
  // with invalid bytes replaced.
  std::string text() const;
  friend bool operator==(const LocateError&, const LocateError&) = default;
};

// The name of the environment variable: the product's prefix + "CODE_HOST".
std::string host_env_var();

// Looks the host up with this process's environment and executable.
base::Result<fs::path, LocateError> locate_host(const std::optional<fs::path>& configured);

// The same decision with explicit inputs: the raw value of the variable
// (absent when unset) and the directory of the running executable (absent
// when unknown).
base::Result<fs::path, LocateError> locate_host_with(const std::optional<fs::path>& configured,
                                                     const std::optional<std::string>& env_value,
                                                     const std::optional<fs::path>& exe_dir);

// Checks one candidate: absolute, a regular file once links are followed,
// without the others-write bit. Returns it unchanged (a link stays a link).
base::Result<fs::path, LocateError> validate_host_path(const fs::path& path);

}  // namespace brelm::code_runtime
