/*
 * Supplies the short form of an approval request by forwarding to request_with_source with no
 * source and an empty kept place, so a sink must implement only the long form.
 */
#include "tools/approval.h"

namespace brelm::tools {

asio::awaitable<ApprovalResult> ApprovalSink::request(std::optional<std::string> session_id,
                                                      std::string tool_name,
                                                      const json::Value& arguments) {
  std::optional<protocol::ApprovalSource> source;
  std::string kept_place;
  co_return co_await request_with_source(std::move(session_id), std::move(tool_name), arguments,
                                         std::move(source), std::move(kept_place));
}

}  // namespace brelm::tools
