// Helpers of the code runtime's tests and benchmarks (library
// brelm_code_runtime_test_support): the fault hosts of tests/code-hosts,
// launchers for them, a runtime to drive the supervisor from a test's
// thread, and the collection of a cell's events.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/runtime.h"
#include "code_protocol/runtime.h"
#include "code_runtime/host.h"
#include "code_runtime/launcher.h"
#include "log/capture.h"

namespace brelm::code_runtime::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// tests/code-hosts/<name>.js
fs::path fault_host(std::string_view name);

// Why the real host under its isolated runner cannot run here, or nullopt.
std::optional<std::string> real_host_skip_reason();
fs::path real_host();

// A launcher's options for `host` below `root` with the sandbox runner
// `probe` finds (nullopt: none), running unconfined when none works.
LauncherOptions options_for(const fs::path& root, const fs::path& host,
                            std::optional<security::SandboxRunner> runner = std::nullopt,
                            bool allow_unconfined = true);

// A cell of the scripted fault host: `actions` is its JSON list of actions
// (tests/code-hosts/lib.js).
code_protocol::CellRequest scripted_cell(std::string cell_id, std::string actions,
                                         std::vector<code_protocol::ManifestEntry> tools = {},
                                         code_protocol::Limits limits = {});
// A cell of the real host.
code_protocol::CellRequest js_cell(std::string cell_id, std::string code,
                                   std::vector<code_protocol::ManifestEntry> tools = {});

// The limits of the settings' defaults: 256 MiB heap, 60 s CPU, 4 MiB for
// values and output.
code_protocol::Limits default_limits();

// The error text of a Done event, or "" when it is not a failed Done.
std::string done_error(const code_protocol::CellEvent& event);

// Counts launches (and lets a test see the last control handle) around
// another launcher.
class CountingLauncher final : public HostLauncher {
 public:
  explicit CountingLauncher(std::shared_ptr<HostLauncher> inner) : inner_(std::move(inner)) {}
  boost::asio::awaitable<base::Result<LaunchedHost, LaunchError>> launch() override;
  std::optional<Confinement> confinement() const override { return inner_->confinement(); }
  int launches() const { return launches_.load(); }
  // The control of the last host launched.
  std::shared_ptr<HostControl> last_control() const;

 private:
  std::shared_ptr<HostLauncher> inner_;
  std::atomic<int> launches_{0};
  mutable std::mutex mu_;
  std::shared_ptr<HostControl> last_;  // guarded by mu_
};

// A runtime of two worker threads whose work a test waits for.
class Harness {
 public:
  Harness();
  ~Harness();

  async::Runtime& runtime() { return *rt_; }

  // Shuts `runtime` down (grace 1 s) before the harness goes, as the
  // server does before it exits, so nothing of it outlives the threads.
  template <class R>
  std::shared_ptr<R> owned(std::shared_ptr<R> runtime) {
    owned_.push_back(runtime);
    return runtime;
  }

  template <class T>
  T run(boost::asio::awaitable<T> body) {
    std::optional<T> out;
    run_void(async::keep_result(std::move(body), out));
    return std::move(*out);
  }
  void run_void(boost::asio::awaitable<void> body);

  // Starts `body` as a task; `join` waits for it.
  template <class T>
  async::JoinHandle<T> start(boost::asio::awaitable<T> body) {
    return async::spawn(rt_->executor(), std::move(body));
  }

 private:
  std::unique_ptr<async::Runtime> rt_;
  std::vector<std::shared_ptr<code_protocol::CodeRuntime>> owned_;
};

// Every event of a cell up to its Done (or the end of its events).
boost::asio::awaitable<std::vector<code_protocol::CellEvent>> collect(code_protocol::CellHandle& handle);
// Events up to and including the first that `stop` accepts.
boost::asio::awaitable<std::vector<code_protocol::CellEvent>> collect_until(
    code_protocol::CellHandle& handle, std::function<bool(const code_protocol::CellEvent&)> stop);

// The warnings `capture` holds whose message begins with `prefix`.
size_t count_warnings(const log::ScopedCapture& capture, std::string_view prefix);

// Polls `pred` until it holds; fails the test after a minute. For waiting
// on another thread's progress, never for timing.
void wait_until(const std::function<bool()>& pred);

}  // namespace brelm::code_runtime::test
