// Helpers for the tool framework's tests: a small configurable tool and a
// way to run a coroutine to its end on a single-threaded context.
#pragma once

#include <boost/asio/steady_timer.hpp>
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

  explicit FakeTool(std::string name, CodeModeExposure exposure = CodeModeExposure::kScriptOnly)
      : name_(std::move(name)), exposure_(exposure) {}

  std::string_view name() const override { return name_; }
  ToolSpec spec() const override { return ToolSpec{name_, "fake " + name_, json::Value(json::Object{})}; }
  bool supports_parallel() const override { return true; }
  bool is_long_running() const override { return long_running; }
  std::optional<Duration> execution_budget(const json::Value&) const override { return budget; }
  asio::awaitable<ToolResult> handle(const json::Value& arguments,
                                     const ToolContext& context) override {
    ++calls;
    if (handler) co_return co_await handler(arguments, context);
    co_return ToolOutput{json::Value(json::Object{{"ok", json::Value(true)}}), false};
  }
  CodeModeExposure code_mode_exposure() const override { return exposure_; }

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
template <class T>
T run(asio::awaitable<T> body) {
  auto r = async::testing::run_single_threaded(std::move(body));
  if (!r.ok()) throw std::runtime_error("the test body did not return: " + r.error().message);
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Lets the other tasks of the context run once. (A post to the task's own
// strand would not: the strand runs its queue before anyone else.)
inline asio::awaitable<void> yield() {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::nanoseconds(0));
  co_await t.async_wait(asio::use_awaitable);
}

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
