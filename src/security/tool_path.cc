/*
 * Builds one string from the base and the trimmed argument, then checks and normalizes it whole.
 */
#include "security/tool_path.h"

#include "base/utf8.h"
#include "protocol/naming.h"
#include "security/agent_temp.h"

namespace brelm::security {

base::Result<ToolPath, std::string> tool_path(std::string_view argument,
                                              std::optional<std::string_view> base) {
  const std::string_view text = base::trim_white_space(argument);
  std::string joined;
  if (text.starts_with('/') || !base) {
    joined.assign(text);
  } else {
    joined.assign(*base);
    if (!text.empty()) {
      // An empty base gets no separator, since one would turn "a" into the absolute "/a".
      if (!joined.empty() && joined.back() != '/') joined.push_back('/');
      joined.append(text);
    }
  }
  // Searched after joining, so a NUL in a base that was used is refused too.
  if (joined.find('\0') != std::string::npos) return base::Fail(std::string(kNulInPath));
  return ToolPath{text, in_agent_temp(protocol::path::strip_curdir(joined), base)};
}

}  // namespace brelm::security
