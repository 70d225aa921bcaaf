// ShellBackend: The shell backend of the shell tool: runs one command line under the session's sandbox. One shared instance per process.
// Reached by the tools through their own reference (built-in registration)
// and through the call context. The operations are added by the tools that
// use it; this declaration is the seam the framework names.
#pragma once

namespace brelm::tools {

class ShellBackend {
 public:
  virtual ~ShellBackend() = default;
};

}  // namespace brelm::tools
