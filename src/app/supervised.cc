#include "app/supervised.h"

#include <cstdlib>
#include <utility>

#include "log/log.h"

namespace brelm::app {
namespace {

constexpr const char* kSupervisionTarget = "brelm";

boost::asio::awaitable<void> supervise_background_task(std::string name,
                                                       async::JoinHandle<void> job) {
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
              "background task panicked -- aborting process (a crash is the honest outcome): " +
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
  // The task starts first: its abort handle is the wrapper's only outside
  // way in, and a task already ended is still joined and logged.
  async::JoinHandle<void> job = async::spawn(executor, std::move(task));
  async::AbortHandle abort = job.abort_handle();
  auto wrapper = supervise_background_task(std::move(name), std::move(job));
  return SupervisedTask(async::spawn(executor, std::move(wrapper)), std::move(abort));
}

}  // namespace brelm::app
