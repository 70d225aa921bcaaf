// The sandbox probe's last answer, kept across starts in the cache
// directory: a start whose circumstances match tells the model about the
// sandbox from it at once, while its own probe runs beside the first turn
// (commands still wait for that probe).
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "app/internal/steps.h"
#include "base/private_file.h"
#include "serde/serde.h"

namespace brelm::app::internal {

namespace {

namespace fs = std::filesystem;

// The file's one record: what decided the answer, and the runner found
// ("" for none).
struct SandboxMemory {
  std::string key;
  std::string runner;
};

constexpr std::string_view kFileName = "sandbox-probe.json";
// Bounded like every file read at start-up; the record is a few hundred
// bytes.
constexpr std::streamsize kMaxBytes = 16 * 1024;

// `program` along PATH, as a command names it; empty when not found.
fs::path on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (true) {
    const size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    if (!dir.empty()) {
      fs::path candidate = fs::path(dir) / program;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) return {};
    dirs.remove_prefix(colon + 1);
  }
}

// A file's identity: its path and what changes when it is replaced.
std::string identity(const fs::path& file) {
  struct stat st {};
  if (file.empty() || ::stat(file.c_str(), &st) != 0) return "-";
  std::ostringstream out;
  out << file.string() << ':' << st.st_dev << ':' << st.st_ino << ':' << st.st_size << ':'
      << st.st_mtim.tv_sec << '.' << st.st_mtim.tv_nsec;
  return out.str();
}

std::string read_line_of(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

}  // namespace brelm::app::internal

template <>
struct brelm::serde::Describe<brelm::app::internal::SandboxMemory> {
  using T = brelm::app::internal::SandboxMemory;
  static constexpr serde::RecordOpts record{.name = "SandboxMemory"};
  static constexpr auto fields = serde::Fields{serde::field("key", &T::key),
                                               serde::field("runner", &T::runner)};
};

namespace brelm::app::internal {

std::string sandbox_probe_key() {
  // The programs the probe starts, the kernel's boot (its settings may
  // change between boots) and the user.
  std::ostringstream key;
  key << "bwrap=" << identity(on_path("bwrap")) << ";bash=" << identity(on_path("bash"))
      << ";boot=" << read_line_of("/proc/sys/kernel/random/boot_id") << ";uid=" << ::getuid();
  return key.str();
}

std::optional<std::optional<security::SandboxRunner>> recall_sandbox_probe(
    const fs::path& cache_dir, std::string_view key) {
  std::ifstream in(cache_dir / kFileName, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(static_cast<size_t>(kMaxBytes), '\0');
  in.read(text.data(), kMaxBytes);
  text.resize(static_cast<size_t>(in.gcount()));
  auto memory = serde::from_json_text<SandboxMemory>(text);
  if (!memory || memory->key != key) return std::nullopt;
  // Remembered as "no runner here": an answer that holds none.
  if (memory->runner.empty()) return std::optional<std::optional<security::SandboxRunner>>(std::in_place);
  for (security::SandboxRunner r : {security::SandboxRunner::kSeatbelt, security::SandboxRunner::kBwrap,
                                    security::SandboxRunner::kLandlock, security::SandboxRunner::kWindowsAcl}) {
    if (security::runner_name(r) == memory->runner) return std::optional(r);
  }
  return std::nullopt;
}

void remember_sandbox_probe(const fs::path& cache_dir, std::string_view key,
                            std::optional<security::SandboxRunner> runner) {
  SandboxMemory memory{std::string(key), runner ? std::string(security::runner_name(*runner)) : ""};
  std::error_code ec;
  fs::create_directories(cache_dir, ec);
  // A cache: a failed write only costs the next start its head start, and
  // so does one lost with the machine; not synced, for a first start's
  // turns wait for it (syncing cost them milliseconds on a busy disk).
  const fs::path path = cache_dir / kFileName;
  (void)base::replace_file(path, base::private_temp_path(path, base::Uuid::new_v4()), serde::to_json(memory),
                           base::ReplaceOptions{.mode = 0600, .exclusive = true, .sync = false});
}

}  // namespace brelm::app::internal
