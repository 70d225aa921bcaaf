// Fuzz entry point racing open_file() against links that change under it.
// The input spells a path through a small tree (links, folders, "..") and a
// schedule of link flips that a second thread performs while the path is
// opened again and again, through openat2 or walked by components (the
// first byte picks). Whatever the race, what open_file() reports must be
// the file it opened: the real path it names holds that very file (real
// files and folders never move here, only links do), and a file whose
// bytes are the secret is always held by the place set of its folder,
// which is what every caller judges.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/opened_file.h"

namespace {

namespace fs = std::filesystem;

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::string_view kSecret = "SECRET";
constexpr int kLinks = 4;

struct Tree {
  Tree() {
    std::string pattern = (fs::temp_directory_path() / "brelm-open-race-XXXXXX").string();
    check(::mkdtemp(pattern.data()) != nullptr);
    top = fs::canonical(pattern);
    fs::create_directories(top / "ws" / "sub");
    fs::create_directories(top / "home" / ".ssh");
    fs::create_directories(top / "other");
    std::ofstream(top / "ws" / "a.txt") << "plain a";
    std::ofstream(top / "ws" / "sub" / "b.txt") << "plain b";
    std::ofstream(top / "other" / "c.txt") << "plain c";
    std::ofstream(top / "home" / ".ssh" / "id_rsa") << kSecret;
    targets = {"a.txt",
               "sub",
               "../home/.ssh",
               (top / "home" / ".ssh" / "id_rsa").string(),
               "../other",
               "/proc/self/root" + (top / "home" / ".ssh" / "id_rsa").string(),
               "/proc/self/cwd",
               "l1",
               "l0",
               "..",
               "missing"};
    for (int i = 0; i < kLinks; ++i) fs::create_symlink("a.txt", link(i));
    secret_places = brelm::base::PlaceSet({top / "home" / ".ssh"});
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(top, ec);
  }
  fs::path link(int i) const { return top / "ws" / ("l" + std::to_string(i)); }
  // Re-points link `i` at target `t` at once, as `ln -sfn` does.
  void flip(int i, std::size_t t) const {
    const fs::path temp = top / "ws" / (".flip" + std::to_string(i));
    std::error_code ec;
    fs::remove(temp, ec);
    fs::create_symlink(targets[t % targets.size()], temp, ec);
    if (!ec) ::rename(temp.c_str(), link(i).c_str());
  }

  fs::path top;
  std::vector<std::string> targets;
  brelm::base::PlaceSet secret_places;
};

constexpr std::string_view kComponents[] = {"l0", "l1", "l2", "l3", "..", "sub", "a.txt", "b.txt",
                                            "id_rsa", "c.txt", ".", ".ssh"};

void judge(const Tree& tree, const brelm::base::OpenedFile& f) {
  struct stat named {};
  // The real path holds the opened file: the identity behind the name is
  // the descriptor's.
  check(::stat(f.real_path.c_str(), &named) == 0);
  check(named.st_dev == f.st.st_dev && named.st_ino == f.st.st_ino);
  check(f.on_proc == f.real_path.starts_with("/proc/"));
  if (!S_ISREG(f.st.st_mode) || f.on_proc) return;
  std::string bytes(64, '\0');
  const ssize_t n = ::pread(f.fd.get(), bytes.data(), bytes.size(), 0);
  check(n >= 0);
  bytes.resize(static_cast<std::size_t>(n));
  if (bytes == kSecret) check(tree.secret_places.holds(f));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Tree tree;
  if (size < 2) return 0;
  brelm::base::detail::set_component_walk((data[0] & 1) != 0);
  // The path: components until a byte with the top bit set.
  std::string path = (tree.top / "ws").string();
  std::size_t at = 1;
  for (; at < size && (data[at] & 0x80) == 0 && at < 12; ++at) {
    path += "/";
    path += kComponents[data[at] % std::size(kComponents)];
  }
  // The flips: (link, target) pairs after the separator.
  if (at < size) ++at;
  std::vector<std::pair<int, std::size_t>> flips;
  for (std::size_t i = at; i + 1 < size; i += 2) flips.emplace_back(data[i] % kLinks, data[i + 1]);
  auto open_both = [&] {
    for (auto kind : {brelm::base::OpenKind::kRead, brelm::base::OpenKind::kDirectory}) {
      auto opened = brelm::base::open_file(path, kind);
      if (opened) judge(tree, *opened);
    }
  };
  // Each state of the schedule in turn, then all of them racing.
  for (int i = 0; i < kLinks; ++i) tree.flip(i, 0);
  open_both();
  for (const auto& [link, target] : flips) {
    tree.flip(link, target);
    open_both();
  }
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    if (flips.empty()) return;
    for (std::size_t k = 0; !stop.load(std::memory_order_relaxed) && k < 4096; ++k) {
      tree.flip(flips[k % flips.size()].first, flips[k % flips.size()].second);
    }
  });
  for (int round = 0; round < 64; ++round) open_both();
  stop = true;
  flipper.join();
  brelm::base::detail::set_component_walk(false);
  return 0;
}
