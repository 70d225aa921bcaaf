// A fresh directory under the system's temporary directory (or `under`)
// for one benchmark, removed with everything in it when the value goes.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace brelm::bench {

struct TempDir {
  explicit TempDir(const std::filesystem::path& under = std::filesystem::temp_directory_path()) {
    std::string p = (under / "brelm-bench-XXXXXX").string();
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
