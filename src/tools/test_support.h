// Helpers for the tool framework's tests: a small configurable tool and a
// way to run a coroutine to its end on a single-threaded context.
// Test-only; the functions are defined in test_support.cc (library
// brelm_tools_test_support).
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

#include "async/test_support.h"
#include "tools/tool.h"

namespace brelm::tools::testing {

// A tool whose traits are fields and whose work is a function.
class FakeTool final : public Tool {
 public:
  using Handler = std::function<asio::awaitable<ToolResult>(const json::Value&, const ToolContext&)>;

  explicit FakeTool(std::string name, CodeModeExposure exposure = CodeModeExposure::kScriptOnly);
  ~FakeTool() override;

  std::string_view name() const override;
  ToolSpec spec() const override;
  bool supports_parallel() const override;
  bool is_long_running() const override;
  std::optional<Duration> execution_budget(const json::Value&) const override;
  // Counts the call, then runs `handler`, or answers {"ok": true}.
  asio::awaitable<ToolResult> handle(const json::Value& arguments,
                                     const ToolContext& context) override;
  CodeModeExposure code_mode_exposure() const override;

  bool long_running = false;
  std::optional<Duration> budget;
  Handler handler;
  int calls = 0;

 private:
  std::string name_;
  CodeModeExposure exposure_;
};

// Runs `body` to its end on a context driven by the calling thread and
// returns its value; fails the test when it did not return.
// Every result type goes through the one void run compiled in this library.
void run(asio::awaitable<void> body);

template <class T>
T run(asio::awaitable<T> body) {
  std::optional<T> out;
  run(async::keep_result(std::move(body), out));
  return std::move(*out);
}

// Lets the other tasks of the context run once. (A post to the task's own
// strand would not: the strand runs its queue before anyone else.)
asio::awaitable<void> yield();

// Lets the other tasks of the context run until `ready` holds.
template <class Ready>
asio::awaitable<void> until(Ready ready) {
  while (!ready()) co_await yield();
}

// Runs `body` (a callable returning an awaitable) to its end, then stops
// every job of `jobs` still running, so that the context drains.
template <class Jobs, class F>
void run_with_jobs(Jobs& jobs, F body) {
  run([](F body, Jobs& jobs) -> asio::awaitable<void> {
    co_await body();
    co_await jobs.kill_all(std::chrono::seconds(1));
  }(std::move(body), jobs));
}

}  // namespace brelm::tools::testing
