#include "app/supervised.h"

#include <cstdlib>
#include <utility>

#include "log/log.h"

namespace brelm::app {
namespace {

constexpr const char* kSupervisionTarget = "brelm";

boost::asio::awaitable<void> supervise_background_task(std::string name,
                                                       boost::asio::any_io_executor executor,
                                                       boost::asio::awaitable<void> task) {
  async::JoinHandle<void> job = async::spawn(executor, std::move(task));
  const async::JoinResult<void> ended = co_await job.join();
  if (ended) {
    BRELM_INFO(kSupervisionTarget, "background task returned -- retired", {{"task", name}});
    co_return;
  }
  if (ended.error().is_cancelled()) {
    BRELM_WARN(kSupervisionTarget, "background task cancelled: " + ended.error().what(),
               {{"task", name}});
    co_return;
  }
  BRELM_ERROR(kSupervisionTarget,
              "background task panicked -- aborting process (ZUQ parity: process-level crash is "
              "the honest outcome): " +
                  ended.error().what(),
              {{"task", name}});
  std::abort();
}

}  // namespace

boost::asio::awaitable<void> SupervisedTask::join() {
  const async::JoinResult<void> ended = co_await wrapper_.join();
  (void)ended;  // the wrapper logged how the task ended; it never fails itself
}

SupervisedTask spawn_supervised(std::string name, boost::asio::any_io_executor executor,
                                boost::asio::awaitable<void> task) {
  auto wrapper = supervise_background_task(std::move(name), executor, std::move(task));
  return SupervisedTask(async::spawn(executor, std::move(wrapper)));
}

}  // namespace brelm::app
