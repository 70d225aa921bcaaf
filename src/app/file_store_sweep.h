// The sweep of uploads never bound to a message: at once, then every
// `period` (missed sweeps follow back to back), FileStore::cleanup_all with
// `max_age_secs` on the blocking pool. A sweep that removed some logs INFO
// "file store sweep removed orphaned uploads" (`cleaned`, target
// "brelm::app"); one that throws is ignored. Never returns.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

namespace brelm::async {
class BlockingPool;  // async/runtime.h
}  // namespace brelm::async
namespace brelm::server {
class FileStore;  // server/file_store.h
}  // namespace brelm::server

namespace brelm::app {

// A configured period in seconds as a timer's period: at least 1 s (the
// configuration reads 0 as 1), at most ten years.
std::chrono::seconds period_of_secs(uint64_t secs);

boost::asio::awaitable<void> file_store_sweep(std::shared_ptr<server::FileStore> store,
                                              std::chrono::nanoseconds period,
                                              uint64_t max_age_secs, async::BlockingPool& blocking);

}  // namespace brelm::app
