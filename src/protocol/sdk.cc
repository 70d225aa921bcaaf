/*
 * Turns lines of SDK-mode JSON-RPC into frames and back, builds the outgoing frame shapes, and
 * decodes parameter values into records. A host's line goes through read_jsonrpc_frame first; the
 * `params` value of that frame then goes to the reader for its method. Field names, their order
 * and which may be absent come from the Describe tables in the header, so a change of format is
 * made there. No state is kept between calls.
 */
#include "protocol/sdk.h"

#include <utility>

#include "protocol/internal/records_impl.h"
#include "protocol/naming.h"
#include "serde/serde.h"

namespace brelm::protocol::sdk {

// A default-constructed block holds the first alternative, an SdkText with empty text.
SdkContentBlockValue::SdkContentBlockValue() = default;
SdkContentBlockValue::SdkContentBlockValue(const SdkContentBlockValue&) = default;
SdkContentBlockValue::SdkContentBlockValue(SdkContentBlockValue&&) noexcept = default;
SdkContentBlockValue& SdkContentBlockValue::operator=(const SdkContentBlockValue&) = default;
SdkContentBlockValue& SdkContentBlockValue::operator=(SdkContentBlockValue&&) noexcept = default;
SdkContentBlockValue::~SdkContentBlockValue() = default;
bool operator==(const SdkContentBlockValue&, const SdkContentBlockValue&) = default;

JsonRpcFrame JsonRpcFrame::success(json::RawJson id, json::Value result) {
  JsonRpcFrame f;
  f.id = std::move(id);
  f.result = std::move(result);
  return f;
}

// The id is set even when its text is null; left unset, the key would vanish from the answer.
JsonRpcFrame JsonRpcFrame::failure(json::RawJson id, JsonRpcError error) {
  JsonRpcFrame f;
  f.id = std::move(id);
  f.error = std::move(error);
  return f;
}

// Leaves `id` unset, which in JSON-RPC tells the host that no answer is expected.
JsonRpcFrame JsonRpcFrame::notification(std::string method, json::Value params) {
  JsonRpcFrame f;
  f.method = std::move(method);
  f.params = std::move(params);
  return f;
}

std::string write_jsonrpc_frame(const JsonRpcFrame& frame) { return serde::to_json(frame); }

serde::Result<JsonRpcFrame> read_jsonrpc_frame(std::string_view line) {
  // An id is passed back as written, whatever the size of its number.
  return serde::from_json_text<JsonRpcFrame>(line, json::TokenizerOptions{.wide_numbers = true});
}

// Tries `jsonrpc`, `method`, then `error`, and returns at the first that does not read. `id`,
// `params` and `result` are not tried, as they hold arbitrary JSON.
std::optional<std::string> jsonrpc_member_fault(const json::Object& frame) {
  auto fault = [](std::string_view name, const serde::Error& e) {
    return "member `" + std::string(name) + "`: " + e.message;
  };
  if (const json::Value* v = frame.find("jsonrpc")) {
    if (auto r = serde::from_value<std::string>(*v); !r) return fault("jsonrpc", r.error());
  }
  if (const json::Value* v = frame.find("method")) {
    // Read as optional so that null passes as absent, as in a frame; `jsonrpc` above has no such
    // allowance.
    if (auto r = serde::from_value<std::optional<std::string>>(*v); !r) return fault("method", r.error());
  }
  if (const json::Value* v = frame.find("error")) {
    if (auto r = serde::from_value<std::optional<JsonRpcError>>(*v); !r) return fault("error", r.error());
  }
  return std::nullopt;
}

ServerInfo ServerInfo::sdk_runtime() {
  return ServerInfo{"y-lorn-sdk-runtime", std::string(product::kProgramVersion)};
}

serde::Result<SdkContentBlock> read_sdk_content_block(const json::Value& v) {
  return serde::from_value_located<SdkContentBlock>(v);
}

// One bad block fails the whole list; no partial result is returned.
serde::Result<std::vector<SdkContentBlock>> read_sdk_content_blocks(const json::Value& v) {
  return serde::from_value_located<std::vector<SdkContentBlock>>(v);
}

serde::Result<SessionPromptParams> read_session_prompt_params(const json::Value& v) {
  return serde::from_value_located<SessionPromptParams>(v);
}

serde::Result<InitializeParams> read_initialize_params(const json::Value& v) {
  return serde::from_value_located<InitializeParams>(v);
}

serde::Result<SessionPageRequest> read_session_page_request(const json::Value& v) {
  return serde::from_value_located<SessionPageRequest>(v);
}

serde::Result<SessionSearchRequest> read_session_search_request(const json::Value& v) {
  return serde::from_value_located<SessionSearchRequest>(v);
}

}  // namespace brelm::protocol::sdk

namespace brelm::protocol {

// The canonical text of the parameter records (hosts and tests write them).
template std::string write_record<sdk::SdkContentBlock>(const sdk::SdkContentBlock&);
// Explicit instantiation emits the code here, so callers that see just the template's declaration
// can link.
template std::string write_record<sdk::SessionPromptParams>(const sdk::SessionPromptParams&);
template std::string write_record<sdk::InitializeParams>(const sdk::InitializeParams&);
template std::string write_record<sdk::SessionPageRequest>(const sdk::SessionPageRequest&);
template std::string write_record<sdk::SessionSearchRequest>(const sdk::SessionSearchRequest&);

}  // namespace brelm::protocol
