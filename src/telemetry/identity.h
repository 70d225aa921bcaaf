// The installation id and the client identity that behaviour and metrics
// records carry.
//
// Each home directory gets a stable random id in the file "installation_id"
// (the lowercase hyphenated UUID and a line end, mode 0600). Processes that
// start together on a fresh home agree on one id: each writes a candidate
// into a temporary of its own and publishes it with a hard link, which
// fails when another process got there first; a valid id is never
// overwritten. When the id cannot be stored, the process uses a per-run id
// and says so once (target "brelm::installation_id").
//
// The identity is fixed for the life of the process: the deployment label
// is read from the environment once, when the identity is built.
// Everything here blocks on the file system: start-up runs it on the
// blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/client_identity.h"

namespace brelm::telemetry {

inline constexpr std::string_view kInstallationIdFile = "installation_id";
// The deployment label when the environment names none (or an invalid one).
inline constexpr std::string_view kDefaultDeploymentLabel = "production";

// The identifiers of the platform this program was built for: "linux" or
// "macos"; "x86_64" or "aarch64".
std::string_view build_os();
std::string_view build_cpu_arch();

// The id in `home`'s installation id file, in lowercase hyphenated form:
// the file read as UTF-8, white space around it removed, any of the UUID's
// usual forms. None for a missing, unreadable or invalid file. Never
// writes, never logs.
std::optional<std::string> read_installation_id(const std::filesystem::path& home);

// The label of a deployment: `value` when it is 1 to 64 bytes of ASCII
// letters, digits, '-', '.' and '_', else "production".
std::string deployment_label(std::optional<std::string_view> value);

// The identity of this client with `installation_id`: the build's platform,
// the product's name and version, the deployment label from the
// environment variable <PREFIX>DEPLOYMENT_LABEL ("Y_LORN_DEPLOYMENT_LABEL").
protocol::ClientIdentity behavior_client_identity(std::string installation_id);

// The identity with the persisted id, creating the file when needed; with a
// per-run id (and one warning) when it cannot be stored. Never fails.
protocol::ClientIdentity load_or_create_installation_id(const std::filesystem::path& home);

}  // namespace brelm::telemetry
