// Files and directories for tests: a temporary directory that cleans up
// after itself, whole-file reads and writes, and what /proc says of a
// process. Test-only (uses gtest);
// header-only so that a test target needs nothing more than brelm_base.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include <gtest/gtest.h>

// Not `testing`: tests inside brelm::base would then lose gtest's
// namespace of that name.
namespace brelm::base::test {

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates or truncates `p`, and the directories above it.
inline void write_file(const std::filesystem::path& p, std::string_view text) {
  std::error_code ec;
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  std::ofstream(p, std::ios::binary) << text;
}

// A /proc file's contents, or empty when the process is gone. Read with
// plain read(2): a process that ends between open and read fails the read
// with ESRCH, which a filebuf would throw out of an istreambuf_iterator.
inline std::string read_proc_file(pid_t pid, const char* name) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.clear();
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// True once `pid` runs nothing: gone, a zombie (a reparented grandchild may
// wait for a reaper that is slow or absent in a container) or being reaped
// ('X', seen for an instant between the two).
inline bool process_gone(pid_t pid) {
  const std::string line = read_proc_file(pid, "stat");
  if (line.empty()) return true;
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  return line[close + 2] == 'Z' || line[close + 2] == 'X';
}

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "brelm-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  // Writes `text` to `name` (which may hold directories, created as
  // needed) and returns the file's path.
  std::filesystem::path write(std::string_view name, std::string_view text) const {
    std::filesystem::path p = path_ / name;
    std::filesystem::create_directories(p.parent_path());
    write_file(p, text);
    return p;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace brelm::base::test
