/*
 * Runs the code host as a confined child process and lets a test talk to it with plain blocking
 * calls. `start` gets a confinement plan, spawns the child with three pipes and leaves a coroutine
 * collecting its stderr; `handshake` must then be the first exchange. Sending, reading and waiting
 * for the exit each wrap a coroutine in `block_on`, which drives the one io_context on the
 * caller's thread. Stderr is therefore collected only while such a call, or the poll in
 * `stderr_text`, is running.
 */
#include "cmd/brelm-code-host/test_support.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "brelm_test_paths.h"
#include "code_runtime/launcher.h"
#include "process/process.h"
#include "security/executor.h"

namespace brelm::code_host_testing {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace code_protocol;

namespace {

constexpr auto kStall = std::chrono::seconds(60);

// The probe runs once per test process, so `skip_reason` and `start` go by the same answer.
std::optional<security::SandboxRunner> probed_runner() {
  static const std::optional<security::SandboxRunner> runner = security::probe_isolated_runner();
  return runner;
}

}  // namespace

std::string host_path() { return BRELM_BINARY_DIR "/src/cmd/brelm/brelm-code-host"; }

std::optional<std::string> skip_reason() {
  if (!fs::exists(host_path())) return "brelm-code-host was not written (no node at configure time)";
  auto runner = probed_runner();
  if (!runner || *runner == security::SandboxRunner::kNone) {
    return "probe_isolated_runner found no isolated sandbox runner on this machine";
  }
  return std::nullopt;
}

// 256 MiB of heap and 60000 ms lie below the host's ceilings, but both 4 MiB limits equal theirs:
// one byte more is refused.
Limits default_limits() { return Limits{256u << 20, 60000, 4u << 20, 4u << 20}; }

CoreMessage hello() { return CoreMessage{Hello{ProtoVersion{}, 8388608, "Y-Lorn"}}; }

CoreMessage execute(std::string cell_id, std::string code, std::vector<ManifestEntry> tools,
                    Limits limits) {
  return CoreMessage{Execute{std::move(cell_id), "session-tag", std::move(code), std::move(tools), limits}};
}

CoreMessage tool_ok(std::string cell_id, uint64_t call_id, json::Value value) {
  return CoreMessage{ToolResult{std::move(cell_id), call_id, ToolOutcome{ToolOk{std::move(value)}}}};
}

CoreMessage tool_err(std::string cell_id, uint64_t call_id, ToolFailureKind kind, std::string message,
                     std::optional<json::Value> result) {
  return CoreMessage{ToolResult{std::move(cell_id), call_id,
                                ToolOutcome{ToolErr{kind, std::move(message), std::move(result)}}}};
}

CoreMessage terminate(std::string cell_id, std::string reason) {
  return CoreMessage{Terminate{std::move(cell_id), std::move(reason)}};
}

struct ConfinedHost::Impl {
  // Declared first so that it is destroyed last: the child and the pipes use its executor. The
  // stderr coroutine may live until then, after `err` is gone, and so shares ownership of the
  // text.
  asio::io_context io;
  process::Child child;
  std::optional<asio::posix::stream_descriptor> in;
  std::optional<asio::posix::stream_descriptor> out;
  std::shared_ptr<std::string> err = std::make_shared<std::string>();
  std::shared_ptr<const security::LandlockRestriction> landlock;
  pid_t pgid = -1;

  // Runs `body` to its end on this thread; kills the host when nothing has
  // happened for kStall.
  void block_on(asio::awaitable<void> body) {
    bool done = false;
    std::exception_ptr error;
    asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
      error = e;
      done = true;
    });
    auto quiet_since = std::chrono::steady_clock::now();
    while (!done) {
      // A context that ran out of work in an earlier call stays stopped, and `run_one_for` would
      // then return 0 at once without running anything.
      if (io.stopped()) io.restart();
      if (io.run_one_for(std::chrono::milliseconds(200)) > 0) {
        quiet_since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - quiet_since > kStall) {
        (void)child.kill_group();
        // The kill does not leave the loop; it closes the host's pipe ends, so that the pending
        // read or wait can finish. A fresh quiet period must pass before another kill.
        quiet_since = std::chrono::steady_clock::now();
      }
    }
    if (error) std::rethrow_exception(error);
  }
};

namespace {

// Owns its descriptor through the by-value parameter. Any error, the end of the stream included,
// ends it silently. Reading along keeps the host from blocking on a full stderr pipe.
asio::awaitable<void> drain(asio::posix::stream_descriptor err, std::shared_ptr<std::string> into) {
  std::array<char, 4096> buf;
  for (;;) {
    auto got = co_await err.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(got)) co_return;
    into->append(buf.data(), std::get<1>(got));
  }
}

}  // namespace

base::Result<std::unique_ptr<ConfinedHost>, std::string> ConfinedHost::start() {
  auto impl = std::make_unique<Impl>();
  auto plan = security::confine_isolated({host_path(), "--listen", "stdio"}, probed_runner());
  if (!plan) return base::Fail(plan.error());
  process::Command cmd;
  cmd.program = plan->argv.front();
  cmd.args.assign(plan->argv.begin() + 1, plan->argv.end());
  cmd.env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}};
  cmd.cwd = fs::temp_directory_path().string();
  cmd.stdin_mode = cmd.stdout_mode = cmd.stderr_mode = process::Stdio::kPipe;
  cmd.new_session = true;  // no controlling terminal, as the launcher starts it
  for (const base::UniqueFd& fd : plan->runner_fds) cmd.fds.push_back(fd.get());
  impl->landlock = plan->landlock;
  // The hook captures a bare pointer, so `impl` holds the shared owner. A failed memory limit
  // returns its code before the restriction is applied; without a restriction the hook returns 0.
  const security::LandlockRestriction* restriction = impl->landlock.get();
  cmd.pre_exec = [restriction] {
    if (int rc = code_runtime::limit_host_memory(code_runtime::kHostMemoryLimitBytes); rc != 0) return rc;
    return restriction != nullptr ? restriction->apply_in_child() : 0;
  };
  auto child = process::spawn(impl->io.get_executor(), cmd);
  if (!child) return base::Fail(child.error().message);
  impl->child = std::move(*child);
  impl->pgid = *impl->child.pid();
  impl->in = impl->child.take_stdin();
  impl->out = impl->child.take_stdout();
  asio::co_spawn(impl->io, drain(std::move(*impl->child.take_stderr()), impl->err), asio::detached);
  return std::unique_ptr<ConfinedHost>(new ConfinedHost(std::move(impl)));
}

ConfinedHost::ConfinedHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ConfinedHost::~ConfinedHost() {
  (void)impl_->child.kill_group();
}

base::Result<Ready, std::string> ConfinedHost::handshake() {
  send(hello());
  auto first = next();
  if (!first) return base::Fail(first.error());
  if (!*first) return base::Fail(std::string("the host closed stdout before ready"));
  if (auto* r = std::get_if<Ready>(&(*first)->value)) return *r;
  return base::Fail(std::string("the first frame was not ready"));
}

void ConfinedHost::send(const CoreMessage& m) {
  auto frame = write_core_message(m);
  if (!frame) throw std::runtime_error(frame.error().text());
  send_raw(*frame);
}

void ConfinedHost::send_raw(const std::string& bytes) {
  Impl* impl = impl_.get();
  // Pointers are passed as parameters because a coroutine copies those into its own frame, while
  // captures stay in the lambda object. They may point at locals, since `block_on` returns only
  // after the coroutine has ended.
  impl->block_on([](Impl* impl, const std::string* bytes) -> asio::awaitable<void> {
    auto r = co_await asio::async_write(*impl->in, asio::buffer(*bytes), asio::as_tuple(asio::use_awaitable));
    (void)r;  // a host that is gone shows in what is read next
  }(impl, &bytes));
}

ConfinedHost::Read ConfinedHost::next() {
  std::optional<Read> out;
  Impl* impl = impl_.get();
  impl->block_on([](Impl* impl, std::optional<Read>* out) -> asio::awaitable<void> {
    auto r = co_await read_frame(*impl->out);
    out->emplace(std::move(r));
  }(impl, &out));
  return std::move(*out);
}

// Closing the pipe is what the host sees as the end of its input. `in` is empty afterwards, so no
// send may follow.
void ConfinedHost::close_stdin() { impl_->in.reset(); }

int ConfinedHost::exit_code() {
  int code = -1;
  Impl* impl = impl_.get();
  impl->block_on([](Impl* impl, int* code) -> asio::awaitable<void> {
    auto st = co_await impl->child.wait();
    // A host killed by a signal, as after a stall, leaves the code at -1, which matches neither 0
    // nor 1.
    if (st && st->exited()) *code = st->exit_code;
  }(impl, &code));
  return code;
}

uint64_t group_rss_bytes(pid_t pgid, bool peak) {
  const std::string field = peak ? "VmHWM:" : "VmRSS:";
  uint64_t total = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // After the command's closing parenthesis: state, ppid, pgrp.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string state;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp != pgid) continue;
    std::ifstream status(entry.path() / "status");
    for (std::string l; std::getline(status, l);) {
      // The kernel gives kB, so '2048 kB' adds 2097152. With `peak` the processes' separate peaks
      // are summed, which can exceed what the group held at any one moment.
      if (l.rfind(field, 0) == 0) total += std::stoull(l.substr(field.size())) * 1024;
    }
  }
  return total;
}

uint64_t ConfinedHost::rss_bytes(bool peak) const { return group_rss_bytes(impl_->pgid, peak); }

std::string ConfinedHost::stderr_text() {
  // Takes what has arrived without waiting for more.
  impl_->io.poll();
  return *impl_->err;
}

}  // namespace brelm::code_host_testing
