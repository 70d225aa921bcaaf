#include "code_runtime/test_support.h"

#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "brelm_test_paths.h"
#include "cmd/brelm-code-host/test_support.h"

namespace brelm::code_runtime::test {

using namespace code_protocol;
namespace asio = boost::asio;

fs::path fault_host(std::string_view name) {
  return fs::path(BRELM_SOURCE_DIR) / "tests" / "code-hosts" / (std::string(name) + ".js");
}

std::optional<std::string> real_host_skip_reason() { return code_host_testing::skip_reason(); }

fs::path real_host() { return code_host_testing::host_path(); }

LauncherOptions options_for(const fs::path& root, const fs::path& host,
                            std::optional<security::SandboxRunner> runner, bool allow_unconfined) {
  LauncherOptions o;
  o.root = root;
  o.host_path = host;
  o.allow_unconfined = allow_unconfined;
  o.probe = [runner] { return runner; };
  return o;
}

Limits default_limits() { return code_host_testing::default_limits(); }

CellRequest scripted_cell(std::string cell_id, std::string actions, std::vector<ManifestEntry> tools,
                          Limits limits) {
  if (limits == Limits{}) limits = default_limits();
  return CellRequest{std::move(cell_id), "tag", std::move(actions), std::move(tools), limits};
}

CellRequest js_cell(std::string cell_id, std::string code, std::vector<ManifestEntry> tools) {
  return CellRequest{std::move(cell_id), "tag", std::move(code), std::move(tools), default_limits()};
}

std::string done_error(const CellEvent& event) {
  const auto* done = std::get_if<CellEvent::Done>(&event.value);
  if (done == nullptr) return "";
  const auto* err = std::get_if<DoneErr>(&done->outcome.value);
  return err == nullptr ? "" : err->message;
}

asio::awaitable<base::Result<LaunchedHost, LaunchError>> CountingLauncher::launch() {
  ++launches_;
  auto launched = co_await inner_->launch();
  if (launched) {
    std::lock_guard lock(mu_);
    last_ = launched->control;
  }
  co_return launched;
}

std::shared_ptr<HostControl> CountingLauncher::last_control() const {
  std::lock_guard lock(mu_);
  return last_;
}

Harness::Harness() {
  // A host that is gone must show as a failed write, not kill the test.
  ::signal(SIGPIPE, SIG_IGN);
  async::RuntimeOptions options;
  options.worker_threads = 2;
  options.blocking_threads = 1;
  rt_ = std::make_unique<async::Runtime>(options);
}

Harness::~Harness() {
  for (auto& runtime : owned_) rt_->block_on(runtime->shutdown(1s));
}

void Harness::run_void(asio::awaitable<void> body) { rt_->block_on(std::move(body)); }

asio::awaitable<std::vector<CellEvent>> collect_until(CellHandle& handle,
                                                      std::function<bool(const CellEvent&)> stop) {
  std::vector<CellEvent> events;
  for (;;) {
    std::optional<CellEvent> event = co_await handle.next_event();
    if (!event) co_return events;
    events.push_back(std::move(*event));
    if (stop(events.back())) co_return events;
  }
}

asio::awaitable<std::vector<CellEvent>> collect(CellHandle& handle) {
  std::function<bool(const CellEvent&)> is_done = [](const CellEvent& e) {
    return std::holds_alternative<CellEvent::Done>(e.value);
  };
  std::vector<CellEvent> events = co_await collect_until(handle, std::move(is_done));
  co_return events;
}

size_t count_warnings(const log::ScopedCapture& capture, std::string_view prefix) {
  size_t n = 0;
  for (const auto& e : capture.events()) n += e.level == log::Level::warn && e.message.starts_with(prefix);
  return n;
}

void wait_until(const std::function<bool()>& pred) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > give_up) {
      ADD_FAILURE() << "the awaited condition did not come about within a minute";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace brelm::code_runtime::test
