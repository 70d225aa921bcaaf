// Helpers for the async kit's tests. Test-only; the functions are defined
// in test_support.cc (library brelm_async_test_support).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <optional>
#include <utility>

#include "async/task.h"

namespace brelm::async {
class Runtime;
}  // namespace brelm::async

namespace brelm::async::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

// Suspends until cancelled.
asio::awaitable<void> forever();

// Runs `body` on a context driven by the calling thread alone, so that
// tasks start and queue up in exactly the order they were spawned.
template <class T>
JoinResult<T> run_single_threaded(asio::awaitable<T> body) {
  asio::io_context io;
  JoinHandle<T> h = spawn(io.get_executor(), std::move(body));
  std::optional<JoinResult<T>> out;
  spawn(io.get_executor(), [](JoinHandle<T> h, std::optional<JoinResult<T>>& out)
                               -> asio::awaitable<void> { out.emplace(co_await h.join()); }(
                               std::move(h), out));
  io.run();
  return std::move(*out);
}

// `rt.block_on(body)` through one task type compiled in this library:
// Runtime::block_on<T> instantiates the task and Asio's spawn machinery
// once per result type, which in a test that runs awaitables of many types
// costs more to compile than the test itself. Same behaviour: the value, or
// what escaped `body` rethrown.
void block_on(Runtime& rt, asio::awaitable<void> body);

template <class T>
T block_on(Runtime& rt, asio::awaitable<T> body) {
  std::optional<T> out;
  block_on(rt, keep_result(std::move(body), out));
  return std::move(*out);
}

// Runs `a` and `b` concurrently on `rt` (Asio's `a && b`: the first
// exception cancels the other and is rethrown) and waits for both; the
// concurrency machinery is compiled once, in this library.
void block_on_both(Runtime& rt, asio::awaitable<void> a, asio::awaitable<void> b);

template <class A, class B>
std::pair<A, B> block_on_both(Runtime& rt, asio::awaitable<A> a, asio::awaitable<B> b) {
  std::optional<A> ra;
  std::optional<B> rb;
  block_on_both(rt, keep_result(std::move(a), ra), keep_result(std::move(b), rb));
  return {std::move(*ra), std::move(*rb)};
}

// Sets a flag when destroyed: stands for the cleanup a task's frame owns.
struct Guard {
  std::atomic<bool>* released;
  explicit Guard(std::atomic<bool>* r) : released(r) {}
  Guard(const Guard&) = delete;
  ~Guard() { released->store(true); }
};

}  // namespace brelm::async::testing
