// LocalShell: the shell backend that runs commands on this machine, each
// in its own process group, confined by the runner the start-up probe
// found (bubblewrap or Landlock here, Seatbelt on macOS), with a scrubbed
// environment, capped output capture, a time limit that kills the whole
// group, and a short grace for background processes that keep the output
// pipes open.
//
// Built once at start-up (the probe blocks), configured by its builders,
// then immutable and shared: runs may proceed concurrently from any task.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "async/watch.h"
#include "security/executor.h"
#include "security/linked_names.h"
#include "security/nested_repos.h"
#include "security/skipped_watch.h"
#include "tools/shell_backend.h"

namespace brelm::async {
class BlockingPool;  // async/runtime.h
}

namespace brelm::shell {

namespace fs = std::filesystem;
using protocol::SandboxMode;
using tools::ShellError;
using tools::ShellOutput;
using tools::ShellPolicy;
using tools::ShellResult;

struct ShellDialect {
  enum class Kind { kBash, kPwsh } kind = Kind::kBash;
  std::string pwsh_path;  // kPwsh only

  static ShellDialect bash() { return {}; }
  static ShellDialect pwsh(std::string path) { return {Kind::kPwsh, std::move(path)}; }

  std::vector<std::string> build_argv(const std::string& command) const;
  // The variables every command of this dialect gets (NO_COLOR, TERM, ...).
  std::vector<std::pair<std::string, std::string>> fixed_env() const;
};

inline constexpr std::size_t kCaptureLimit = 100'001;
inline constexpr std::size_t kOutputCap = 100'000;

class LocalShell final : public tools::ShellBackend {
 public:
  // Probes the sandbox runner (a trivial confined command must run and exit
  // 0) and builds the shell; a failed probe leaves no runner, so confined
  // runs are refused while danger-full-access still runs. Blocks.
  static std::shared_ptr<LocalShell> probe_sandboxed_shell(ShellDialect dialect, fs::path root,
                                                           SandboxMode mode);
  // That probe alone: the runner a trivial confined command proves usable
  // (bubblewrap, else Landlock; Seatbelt on macOS), or none. Starts
  // processes and blocks; one process on a machine where bubblewrap works.
  static std::optional<security::SandboxRunner> probe_runner(const ShellDialect& dialect,
                                                             const fs::path& root);
  // Without probing, for tests that choose the runner (nullopt: none).
  LocalShell(ShellDialect dialect, fs::path root, SandboxMode mode,
             std::optional<security::SandboxRunner> runner);

  // Builders; each replaces its list. The deny-read locations come with
  // their links resolved (tools::sensitive_places): commands mask them as
  // they are.
  LocalShell& with_env_forward(std::vector<std::string> names);
  LocalShell& with_deny_read(std::vector<fs::path> paths);
  // Places commands may read but never change (brelm's homes and cache),
  // their links resolved (tools::sensitive_places): kept read-only where
  // they lie inside a writable root.
  LocalShell& with_read_only(std::vector<fs::path> paths);
  // Which of those are files: missing, each gets an empty read-only file
  // in its place rather than a folder (ConfineOptions::read_only_files).
  LocalShell& with_read_only_files(std::vector<fs::path> paths);
  LocalShell& with_protected_writes(std::vector<std::string> paths);
  LocalShell& with_home(std::optional<fs::path> home);
  // Where a command's plan is made (it looks through the workspace for
  // nested repositories); without one, on the calling thread.
  LocalShell& with_blocking(async::BlockingPool* pool);

  boost::asio::awaitable<ShellResult> exec(std::string command, std::optional<std::string> cwd,
                                           std::optional<std::uint64_t> timeout_ms) override;
  boost::asio::awaitable<ShellResult> exec_with_mode(std::string command,
                                                     std::optional<std::string> cwd,
                                                     std::optional<std::uint64_t> timeout_ms,
                                                     std::optional<ShellPolicy> policy) override;
  boost::asio::awaitable<ShellResult> exec_streaming(std::string command,
                                                     std::optional<std::string> cwd,
                                                     std::optional<std::uint64_t> timeout_ms,
                                                     std::optional<ShellPolicy> policy,
                                                     const tools::ShellOutputSink& sink) override;
  SandboxMode sandbox_mode() const override { return mode_; }

  std::optional<security::SandboxRunner> runner() const { return runner_; }
  // Sets the runner the sandbox probe found, when the shell was built
  // before the probe answered; only before the first command runs (see
  // with_runner_settled).
  void set_runner(std::optional<security::SandboxRunner> runner) { runner_ = runner; }
  // Commands wait until `settled` turns true: whoever probes calls
  // set_runner and then sends true, so that a turn may start before the
  // probe has answered and its commands still run under the runner found.
  // A command that has to wait calls `wanted` first (a probe that waits to
  // be wanted starts then); any thread may run it.
  LocalShell& with_runner_settled(async::WatchReceiver<bool> settled,
                                  std::function<void()> wanted = {});
  const fs::path& root() const { return root_; }
  // The confined argument vector of a command, or the refusal. Under
  // workspace-write the protected entries are those given, `.ylorn` at the
  // root, and (under bubblewrap) the git entries (security/git_entries.h)
  // of the workspace's repository and of the nested ones the walk kept
  // between commands finds (security/nested_repos.h); the read-only places
  // are kept so wherever they lie. Blocks on the file system.
  base::Result<security::ConfinementPlan, ShellError> build_plan(
      const std::string& command, const std::optional<ShellPolicy>& policy,
      const std::optional<fs::path>& workdir = std::nullopt) const;
  // The judgement a confined command's `plan` gets once its processes have
  // ended, as exec runs it: what the command made or changed in git's
  // folders that would have the user's git run something, set aside; the
  // notices. Blocks on the file system.
  std::vector<std::string> judge_after(security::ConfinementPlan& plan) const;

 private:
  boost::asio::awaitable<ShellResult> exec_inner(std::optional<std::uint64_t> timeout_ms,
                                                 std::string command,
                                                 std::optional<std::string> cwd,
                                                 std::optional<ShellPolicy> policy,
                                                 const tools::ShellOutputSink* sink);
  // One start of the command under a plan made for it, into `plan`, which
  // the caller lets go of (its placeholders are given back on the disk).
  // `stale`, when given, is set when the runner failed before the command
  // ran because a place the plan masks was removed meanwhile: a new plan
  // would not name it.
  boost::asio::awaitable<ShellResult> exec_attempt(std::optional<std::uint64_t> timeout_ms,
                                                   std::string command,
                                                   std::optional<std::string> cwd,
                                                   std::optional<ShellPolicy> policy,
                                                   const tools::ShellOutputSink* sink, bool* stale,
                                                   base::Result<security::ConfinementPlan, ShellError>& plan);

  fs::path root_;
  std::vector<std::string> env_forward_;
  std::vector<fs::path> deny_read_;
  std::vector<fs::path> read_only_;
  std::vector<fs::path> read_only_files_;
  std::vector<std::string> protected_writes_;
  ShellDialect dialect_;
  std::optional<fs::path> home_;
  async::BlockingPool* blocking_ = nullptr;
  SandboxMode mode_;
  std::optional<security::SandboxRunner> runner_;
  std::optional<async::WatchReceiver<bool>> runner_settled_;
  std::function<void()> runner_wanted_;
  // deny_read_ for each workspace root a command ran under: without the
  // locations that hold the root, found once per root.
  std::vector<fs::path> resolved_deny_read(const fs::path& root) const;
  mutable std::mutex deny_mu_;
  mutable std::map<fs::path, std::vector<fs::path>> resolved_deny_;  // guarded by deny_mu_
  // The nested repositories of each workspace root, kept between commands.
  // Shared with the judgements of commands still running, which may
  // outlive the shell (judge_cut_commands at exit).
  std::shared_ptr<security::NestedRepoCache> nested_ = std::make_shared<security::NestedRepoCache>();
  // What commands make below the folders that walk skips.
  std::shared_ptr<security::SkippedGitWatches> skipped_ = std::make_shared<security::SkippedGitWatches>();
  // The other names inside `root` of the deny-read places' files (hard
  // links), masked as the places are; a refusal where the runner cannot
  // mask them or they could not be looked for.
  base::Result<std::vector<fs::path>, ShellError> linked_names(const fs::path& root) const;
  mutable std::shared_ptr<const base::PlaceSet> deny_places_;  // of deny_read_, guarded by deny_mu_
  mutable security::LinkedNames linked_;
  // The same for the start-up files of the user's homes, kept read-only
  // as those files are.
  base::Result<std::vector<fs::path>, ShellError> start_up_linked_names(const fs::path& root) const;
  mutable security::LinkedNames start_up_linked_;
};

// "\n[killed by signal N (NAME)]" for a status ended by a signal (waitpid
// encoding); nullopt otherwise.
// brelm's own exit cuts short the commands still running: once their
// processes are killed, what they made or changed in the workspace's git
// folders is judged here as a command's end would (git_entries.h), so that
// the user's git runs nothing they planted (under Landlock once their
// supervisors, asked to by kill_running_groups, have ended them: waited
// for, bounded). Blocks; run from the exit paths, after
// process::kill_running_groups. A judgement under way on another thread
// is waited for.
void judge_cut_commands() noexcept;

std::optional<std::string> signal_marker(int wait_status);

// `text` cut to at most `max` bytes on a character boundary, and whether
// it was cut.
std::pair<std::string, bool> truncate_output(std::string text, std::size_t max);

}  // namespace brelm::shell
