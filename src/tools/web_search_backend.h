// WebSearchBackend: The search backend of the web_search tool; rebuilt when the settings change.
// Reached by the tools through their own reference (built-in registration)
// and through the call context. The operations are added by the tools that
// use it; this declaration is the seam the framework names.
#pragma once

namespace brelm::tools {

class WebSearchBackend {
 public:
  virtual ~WebSearchBackend() = default;
};

}  // namespace brelm::tools
