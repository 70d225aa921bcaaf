/*
 * Drives coroutine test bodies on one thread and supplies a tool whose public fields decide its
 * answers. A test sets those fields, awaits the call, then reads the count.
 */
#include "tools/test_support.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brelm::tools::testing {

void run(asio::awaitable<void> body) {
  auto r = async::testing::run_single_threaded(std::move(body));
  // Throwing here keeps the typed overload in the header from dereferencing an optional that was
  // not filled.
  if (!r.ok()) throw std::runtime_error("the test body did not return: " + r.error().message);
}

FakeTool::FakeTool(std::string name, CodeModeExposure exposure)
    : name_(std::move(name)), exposure_(exposure) {}

FakeTool::~FakeTool() = default;

std::string_view FakeTool::name() const { return name_; }

ToolSpec FakeTool::spec() const {
  return ToolSpec{name_, "fake " + name_, json::Value(json::Object{})};
}

bool FakeTool::supports_parallel() const { return true; }
bool FakeTool::is_long_running() const { return long_running; }

std::optional<Duration> FakeTool::execution_budget(const json::Value&) const { return budget; }

asio::awaitable<ToolResult> FakeTool::handle(const json::Value& arguments,
                                             const ToolContext& context) {
  // Counted before the handler is awaited, so a call that fails or is dropped midway still counts.
  ++calls;
  if (handler) co_return co_await handler(arguments, context);
  co_return ToolOutput{json::Value(json::Object{{"ok", json::Value(true)}}), false};
}

CodeModeExposure FakeTool::code_mode_exposure() const { return exposure_; }

asio::awaitable<void> yield() {
  // An already expired timer still completes through the context rather than inline, so the caller
  // really suspends.
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::nanoseconds(0));
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace brelm::tools::testing
