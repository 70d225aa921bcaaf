/*
 * Forwards the runtime's operations to the process host and adds a look at the launcher's
 * confinement after a successful start-up check. The host's results are handed back unchanged, so
 * a notice never alters what the caller sees. One atomic flag is shared by the callers and by both
 * notice texts.
 */
#include "app/confinement_notice.h"

#include "code_runtime/host.h"
#include "log/log.h"

namespace brelm::app {

namespace asio = boost::asio;
using namespace code_protocol;

namespace {
constexpr std::string_view kNoticeTarget = "brelm::confinement_notice";
}  // namespace

ConfinementNoticeRuntime::ConfinementNoticeRuntime(std::shared_ptr<code_runtime::ProcessHost> host)
    : host_(std::move(host)) {}

asio::awaitable<base::Result<HostDescription, std::string>> ConfinementNoticeRuntime::ensure_started() {
  auto started = co_await host_->ensure_started();
  if (!started) co_return started;
  // Read only after a successful start. An empty optional equals neither value below, so an
  // unknown confinement gives no notice.
  const std::optional<code_runtime::Confinement> confinement = host_->launcher()->confinement();
  const char* notice = nullptr;
  if (confinement == code_runtime::Confinement::kPartial) {
    notice = "code-mode host is only partially confined by the OS sandbox (e.g. no network restriction on "
             "this platform)";
  } else if (confinement == code_runtime::Confinement::kUnconfined) {
    notice = "code-mode host is running WITHOUT OS confinement (code_mode.allow_unconfined=true, no sandbox "
             "runner available)";
  }
  // The pointer is tested first so that full confinement leaves the flag unset. exchange returns
  // the old value, so of several concurrent checks just one sees false and logs.
  if (notice != nullptr && !noticed_.exchange(true)) BRELM_WARN(kNoticeTarget, notice);
  co_return started;
}

asio::awaitable<base::Result<CellHandle, RunCellError>> ConfinementNoticeRuntime::run_cell(CellRequest request) {
  auto started = co_await host_->run_cell(std::move(request));
  co_return started;
}

asio::awaitable<void> ConfinementNoticeRuntime::shutdown(std::chrono::nanoseconds grace) {
  co_await host_->shutdown(grace);
}

}  // namespace brelm::app
