// FsBackend: The file-system backend on which the file tools (read, write, edit, glob, grep, present, read_image) are built. One shared instance per process.
// Reached by the tools through their own reference (built-in registration)
// and through the call context. The operations are added by the tools that
// use it; this declaration is the seam the framework names.
#pragma once

namespace brelm::tools {

class FsBackend {
 public:
  virtual ~FsBackend() = default;
};

}  // namespace brelm::tools
