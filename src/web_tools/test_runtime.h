// A two-thread runtime for the web tools' loopback tests.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace brelm::web_tools::testing {

class Runtime {
 public:
  Runtime() : guard_(boost::asio::make_work_guard(ioc_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~Runtime() {
    guard_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::any_io_executor executor() { return ioc_.get_executor(); }

  template <class T>
  T run(boost::asio::awaitable<T> a) {
    auto promise = std::make_shared<std::promise<T>>();
    auto fut = promise->get_future();
    // On a strand, as brelm runs every tool call: a time-out's loser is
    // cancelled where it runs, never on the other thread.
    boost::asio::co_spawn(
        boost::asio::make_strand(ioc_),
        [promise, a = std::move(a)]() mutable -> boost::asio::awaitable<void> {
          promise->set_value(co_await std::move(a));
        },
        [promise](std::exception_ptr e) {
          if (e) promise->set_exception(e);
        });
    return fut.get();
  }

 private:
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace brelm::web_tools::testing
