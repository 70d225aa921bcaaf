#include "tools/approval.h"

namespace brelm::tools {

asio::awaitable<ApprovalResult> ApprovalSink::request(std::optional<std::string> session_id,
                                                      std::string tool_name,
                                                      const json::Value& arguments) {
  co_return co_await request_with_source(std::move(session_id), std::move(tool_name), arguments,
                                         std::nullopt);
}

}  // namespace brelm::tools
