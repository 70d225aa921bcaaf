// WebFetchBackend: The fetch backend of the web_fetch tool. One shared instance per process.
// Reached by the tools through their own reference (built-in registration)
// and through the call context. The operations are added by the tools that
// use it; this declaration is the seam the framework names.
#pragma once

namespace brelm::tools {

class WebFetchBackend {
 public:
  virtual ~WebFetchBackend() = default;
};

}  // namespace brelm::tools
