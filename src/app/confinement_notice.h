// The executable's code runtime: the code host's supervisor, plus one
// warning for the operator the first time a start-up check finds the host
// running with weakened confinement (Landlock only, or no sandbox at all).
// The warning is a log line only, given at most once per process; a check
// that finds full confinement, or fails, does not use it up, and running a
// cell never gives it.
//
// Thread-safety: all operations may run concurrently.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "code_protocol/runtime.h"

namespace brelm::code_runtime {
class ProcessHost;  // code_runtime/host.h
}  // namespace brelm::code_runtime

namespace brelm::app {

class ConfinementNoticeRuntime final : public code_protocol::CodeRuntime {
 public:
  explicit ConfinementNoticeRuntime(std::shared_ptr<code_runtime::ProcessHost> host);

  boost::asio::awaitable<base::Result<code_protocol::HostDescription, std::string>> ensure_started()
      override;
  boost::asio::awaitable<base::Result<code_protocol::CellHandle, code_protocol::RunCellError>> run_cell(
      code_protocol::CellRequest request) override;
  boost::asio::awaitable<void> shutdown(std::chrono::nanoseconds grace) override;

 private:
  std::shared_ptr<code_runtime::ProcessHost> host_;
  std::atomic<bool> noticed_{false};
};

}  // namespace brelm::app
