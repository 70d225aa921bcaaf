/*
 * Pins the accepted permission texts and the error wording by comparing whole values, so a changed
 * prefix or separator fails here.
 */
#include "security/security.h"

#include <gtest/gtest.h>

namespace brelm::security {
namespace {

TEST(ParsePermissions, OnlyWideningModesParse) {
  struct Case {
    std::string_view text;
    // nullopt marks a text that must be refused.
    std::optional<SandboxMode> mode;
  };
  const Case cases[] = {
      {"workspace-write", SandboxMode::kWorkspaceWrite},
      {"danger-full-access", SandboxMode::kDangerFullAccess},
      {"read-only", std::nullopt},  // a request never narrows
      {"Workspace-Write", std::nullopt},
      {" workspace-write", std::nullopt},
      {"", std::nullopt},
  };
  // EXPECT_EQ lets later rows run after a failure, and the streamed text tells which row failed.
  for (const Case& c : cases) EXPECT_EQ(parse_permissions(c.text), c.mode) << c.text;
}

TEST(SecurityError, DisplayTexts) {
  // This kind carries no message, so its text is fixed.
  EXPECT_EQ(SecurityError::sandbox_unavailable().display(),
            "sandbox unavailable -- refusing to run unconfined");
  EXPECT_EQ(SecurityError::denied("no").display(), "denied: no");
  EXPECT_EQ(SecurityError::escalation_rejected("why").display(), "escalation rejected: why");
}

}  // namespace
}  // namespace brelm::security
