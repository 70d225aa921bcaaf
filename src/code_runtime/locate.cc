#include "code_runtime/locate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "base/utf8.h"
#include "protocol/naming.h"

namespace brelm::code_runtime {

std::string LocateError::text() const {
  const std::string p = base::utf8_lossy(path.native());
  switch (kind) {
    case Kind::kNotAbsolute: return "host path `" + p + "` is not absolute";
    case Kind::kNotRegularFile: return "host path `" + p + "` is not an existing regular file";
    case Kind::kWorldWritable: return "host path `" + p + "` is world-writable";
    case Kind::kNotFound: break;
  }
  return "host binary `" + std::string(kHostBinaryName) +
         "` not found (host_path, env var, beside executable)";
}

std::string host_env_var() { return protocol::product::env_var_prefix() + "CODE_HOST"; }

base::Result<fs::path, LocateError> validate_host_path(const fs::path& path) {
  const std::string& raw = path.native();
  if (raw.empty() || raw.front() != '/') {
    return base::Fail(LocateError{LocateError::Kind::kNotAbsolute, path});
  }
  struct stat st {};
  if (::stat(raw.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return base::Fail(LocateError{LocateError::Kind::kNotRegularFile, path});
  }
  if ((st.st_mode & S_IWOTH) != 0) {
    return base::Fail(LocateError{LocateError::Kind::kWorldWritable, path});
  }
  return path;
}

base::Result<fs::path, LocateError> locate_host_with(const std::optional<fs::path>& configured,
                                                     const std::optional<std::string>& env_value,
                                                     const std::optional<fs::path>& exe_dir) {
  if (configured) return validate_host_path(*configured);
  if (env_value && !env_value->empty()) return validate_host_path(fs::path(*env_value));
  if (exe_dir) {
    const fs::path candidate = *exe_dir / kHostBinaryName;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0) return base::Fail(LocateError{});
    return validate_host_path(candidate);
  }
  return base::Fail(LocateError{});
}

base::Result<fs::path, LocateError> locate_host(const std::optional<fs::path>& configured) {
  std::optional<std::string> env_value;
  if (const char* v = std::getenv(host_env_var().c_str())) env_value.emplace(v);
  std::optional<fs::path> exe_dir;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) exe_dir = exe.parent_path();
  return locate_host_with(configured, env_value, exe_dir);
}

}  // namespace brelm::code_runtime
