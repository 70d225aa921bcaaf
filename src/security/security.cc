/*
 * Converts sandbox modes to and from their exact, case-sensitive texts and renders policy errors;
 * each text that parse_permissions accepts is the one mode_name returns for that mode.
 */
#include "security/security.h"

namespace brelm::security {

std::string SecurityError::display() const {
  switch (kind) {
    case Kind::kSandboxUnavailable:
      return "sandbox unavailable -- refusing to run unconfined";
    case Kind::kDenied:
      return "denied: " + message;
    case Kind::kEscalationRejected:
      return "escalation rejected: " + message;
  }
  // Reached only if kind holds a value outside the enumeration.
  return {};
}

std::optional<SandboxMode> parse_permissions(std::string_view text) {
  if (text == "workspace-write") return SandboxMode::kWorkspaceWrite;
  if (text == "danger-full-access") return SandboxMode::kDangerFullAccess;
  return std::nullopt;
}

std::string_view mode_name(SandboxMode mode) {
  switch (mode) {
    case SandboxMode::kReadOnly:
      return "read-only";
    case SandboxMode::kWorkspaceWrite:
      return "workspace-write";
    case SandboxMode::kDangerFullAccess:
      return "danger-full-access";
  }
  // A value outside the enumeration gets the name of the narrowest mode, never a wider one.
  return "read-only";
}

}  // namespace brelm::security
