// ShellToolCore: the shell tool's contract shared by the shell dialects.
// The catalogue needs its argument schema; the shell tool adds the rest.
#pragma once

#include <string_view>

#include "json/value.h"

namespace brelm::tools {

class ShellToolCore {
 public:
  // The parameters schema of a shell tool, with `command_description` as
  // the description of its `command` argument: command (required),
  // justification, run_in_background, sandbox_permissions, timeout_ms,
  // workdir.
  static json::Value spec_parameters(std::string_view command_description);
};

}  // namespace brelm::tools
