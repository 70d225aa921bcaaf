// How a tool's path argument becomes the path the tool acts on.
//
// The security policy that judges a call, the read-before-write guard and
// ledger, and the tools and backends that run it all go through
// tool_path(), so that no check can judge one text while the call acts on
// another:
//   1. the text is trimmed of Unicode white space at both ends (models pad
//      paths; " /etc/x" must not pass for a relative path);
//   2. a NUL byte refuses it: system calls end the path there, so the text
//      after it would be judged but never acted on;
//   3. a text beginning with "/" is taken as it is; any other text is joined
//      onto `base` (the call's working directory, else the workspace root),
//      and stays relative without one;
//   4. "." components and doubled or trailing separators are dropped; ".."
//      stays, because the file system resolves it after following symbolic
//      links (the policy resolves it the same way, physically);
//   5. /tmp and what lies under it name the agent's own temporary folder
//      when the process has one (agent_temp.h), except inside `base` and
//      for the user's own entries there: the /tmp a confined command sees.
// Pure but for the process's temporary folder (whose first name it looks
// up); thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace brelm::security {

struct ToolPath {
  std::string_view text;  // the trimmed argument: a view into it
  std::string path;       // what the tool opens
  bool is_absolute() const { return text.starts_with('/'); }
};

// The one refusal, "contains a NUL byte"; callers name the argument in
// front of it ("file_path contains a NUL byte").
inline constexpr std::string_view kNulInPath = "contains a NUL byte";

base::Result<ToolPath, std::string> tool_path(std::string_view argument,
                                              std::optional<std::string_view> base);

}  // namespace brelm::security
