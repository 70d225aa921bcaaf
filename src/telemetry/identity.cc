/*
 * Gives the process its client identity, built around an installation id kept in the home
 * directory. persisted_id() returns the stored id or publishes a new one by way of a temporary
 * file, and behavior_client_identity() adds the platform, product and deployment label. If storing
 * fails, load_or_create_installation_id() logs a warning and uses a fresh id instead.
 */
#include "telemetry/identity.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/text_file.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "log/log.h"
#include "protocol/naming.h"
#include "telemetry/internal/files.h"

namespace brelm::telemetry {

namespace {

constexpr std::string_view kIdTarget = "brelm::installation_id";
// An id with white space around it is far shorter than this.
constexpr std::uint64_t kMaxIdFileBytes = 4096;

// The id of this home, stored when it can be: the file's, or a new one
// published without overwriting another process's.
base::Result<std::string, base::IoError> persisted_id(const std::filesystem::path& home) {
  // A valid file ends the work here, so nothing is written and a read-only home still gives its
  // id.
  if (auto id = read_installation_id(home)) return std::move(*id);
  std::error_code ec;
  std::filesystem::create_directories(home, ec);
  if (ec) return base::Fail(base::io_error("create " + base::display_path(home), ec.value()));

  const std::string candidate = base::Uuid::new_v4().to_string();
  const std::filesystem::path target = home / kInstallationIdFile;
  // The temporary lies in the same directory as the target, because link and rename cannot cross
  // file systems. Its random suffix keeps racing processes apart.
  const std::filesystem::path temp =
      home / (std::string(kInstallationIdFile) + ".tmp-" + base::Uuid::new_v4().to_string());
  base::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return base::Fail(base::io_error("create " + base::display_path(temp), errno));
  auto written = internal::write_fully(fd.get(), candidate + "\n");
  // Closed by hand because a delayed write error may surface only here.
  const int closed = fd.close();
  if (!written || closed != 0) {
    // close() ran after the write and may have changed errno, so a failed write takes its code
    // from the result; errno counts only when close() failed.
    const int err = written ? errno : written.error().code;
    ::unlink(temp.c_str());
    return base::Fail(base::io_error("write " + base::display_path(temp), err));
  }

  // link() fails if the target exists, where rename() would replace it. If A links first, B gets
  // EEXIST, reads A's id, deletes its own temporary and returns A's id.
  if (::link(temp.c_str(), target.c_str()) != 0) {
    const int link_error = errno;
    if (link_error == EEXIST) {
      if (auto theirs = read_installation_id(home)) {
        ::unlink(temp.c_str());  // another process won the race
        return std::move(*theirs);
      }
    }
    // An invalid file is replaced; a file system without hard links gets
    // the plain rename.
    if (::rename(temp.c_str(), target.c_str()) != 0) {
      const int err = errno;
      ::unlink(temp.c_str());
      return base::Fail(base::io_error("rename " + base::display_path(temp), err));
    }
  }
  ::unlink(temp.c_str());  // after a rename it is gone already
  // The file has the last word, as another process may have replaced it since; the candidate
  // serves only if it cannot be read back.
  if (auto stored = read_installation_id(home)) return std::move(*stored);
  return candidate;
}

}  // namespace

std::string_view build_os() {
#if defined(__APPLE__)
  return "macos";
#else
  return "linux";
#endif
}

std::string_view build_cpu_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

std::optional<std::string> read_installation_id(const std::filesystem::path& home) {
  auto text = base::read_text_file(home / kInstallationIdFile, kMaxIdFileBytes);
  if (!text) return std::nullopt;
  auto id = base::parse_uuid(base::trim_white_space(*text));
  if (!id) return std::nullopt;
  return id->to_string();
}

std::string deployment_label(std::optional<std::string_view> value) {
  if (!value || value->empty() || value->size() > 64) return std::string(kDefaultDeploymentLabel);
  // Explicit ASCII ranges do not depend on the locale, and they reject every byte of a multi-byte
  // UTF-8 character.
  for (const char c : *value) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return std::string(kDefaultDeploymentLabel);
  }
  return std::string(*value);
}

protocol::ClientIdentity behavior_client_identity(std::string installation_id) {
  const std::string variable = protocol::product::env_var_prefix() + "DEPLOYMENT_LABEL";
  std::optional<std::string_view> value;
  // An unset variable leaves the value empty, and a variable set to "" gives an empty view;
  // deployment_label() turns both into the default.
  if (const char* v = std::getenv(variable.c_str())) value = v;
  protocol::ClientIdentity identity;
  identity.installation_id = std::move(installation_id);
  identity.os = std::string(build_os());
  identity.cpu_arch = std::string(build_cpu_arch());
  identity.product = std::string(protocol::product::kDisplayName);
  identity.product_version = std::string(protocol::product::kProgramVersion);
  identity.deployment_label = deployment_label(value);
  return identity;
}

protocol::ClientIdentity load_or_create_installation_id(const std::filesystem::path& home) {
  auto id = persisted_id(home);
  if (!id) {
    BRELM_WARN(kIdTarget,
               "cannot persist the installation id — using a per-run id for behavior traces",
               {{"error", id.error().message}});
    // This id is stored nowhere, so the next start that fails the same way gets a different one.
    return behavior_client_identity(base::Uuid::new_v4().to_string());
  }
  return behavior_client_identity(std::move(*id));
}

}  // namespace brelm::telemetry
