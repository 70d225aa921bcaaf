// A fresh directory under the system's temporary directory for one
// benchmark, removed with everything in it when the value goes.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace brelm::bench {

struct TempDir {
  TempDir() {
    std::string p = (std::filesystem::temp_directory_path() / "brelm-bench-XXXXXX").string();
    if (::mkdtemp(p.data()) == nullptr) std::abort();
    path = p;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::filesystem::path path;
};

}  // namespace brelm::bench
