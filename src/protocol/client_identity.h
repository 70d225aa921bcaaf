// ClientIdentity: the installation and the build of the client that runs a
// session, as the behaviour trace shows it in every record's `device`
// object and the server's behaviour-trace reply shows it too.
//
// The telemetry side fills it once per process (installation id, platform,
// product and version, deployment label); the trace copies it unchanged.
// A plain value.
#pragma once

#include <optional>
#include <string>

namespace brelm::protocol {

struct ClientIdentity {
  std::string installation_id;  // lowercase hyphenated UUID text
  std::string os;               // "macos", ...
  std::string cpu_arch;         // "x86_64", ...
  std::string product;
  std::string product_version;
  std::optional<std::string> deployment_label;  // "production", ...
  friend bool operator==(const ClientIdentity&, const ClientIdentity&) = default;
};

}  // namespace brelm::protocol
