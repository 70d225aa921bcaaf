// The records of the SDK mode: JSON-RPC 2.0 frames exchanged with an
// embedding host one JSON object per line, the content blocks a host sends
// with a prompt, and the parameters of the SDK methods whose reading is
// shared (prompt, initialize, page, search).
//
// Frames are written member by member in declared order, optional members
// only when present; a present null `id` is written as `null` (the answer to
// a line that could not be read carries `"id":null`). The `id` is kept as
// the text the host wrote (`1e2`, `-0`, `1.0` come back as they came). On
// reading, null is absent, unknown keys are skipped, a known key given
// twice fails, and a frame may also be a list of its six members by
// position.
//
// Parameter records are read from the frame's `params` value; the decoders
// here are the only ones (the SDK adapter and the server share them).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/raw.h"
#include "json/value.h"
#include "protocol/text.h"
#include "serde/describe.h"
#include "serde/error.h"

namespace brelm::protocol::sdk {

struct JsonRpcError {
  int32_t code = 0;
  std::string message;
  std::optional<json::Value> data;
  friend bool operator==(const JsonRpcError&, const JsonRpcError&) = default;
};

// Error codes the SDK adapter answers with.
inline constexpr int32_t kParseError = -32700;
inline constexpr int32_t kMethodNotFound = -32601;
inline constexpr int32_t kInvalidParams = -32602;
inline constexpr int32_t kInternalError = -32603;

// One frame: a request, a response or a notification; members that do not
// apply are absent.
struct JsonRpcFrame {
  std::string jsonrpc = "2.0";
  std::optional<json::RawJson> id;
  std::optional<std::string> method;
  std::optional<json::Value> params;
  std::optional<json::Value> result;
  std::optional<JsonRpcError> error;

  // A success response: "jsonrpc", "id", "result".
  static JsonRpcFrame success(json::RawJson id, json::Value result);
  // An error response: "jsonrpc", "id", "error". The answer to a line that
  // cannot be read passes a null id, written as `"id":null`.
  static JsonRpcFrame failure(json::RawJson id, JsonRpcError error);
  // A notification: "jsonrpc", "method", "params".
  static JsonRpcFrame notification(std::string method, json::Value params);

  friend bool operator==(const JsonRpcFrame&, const JsonRpcFrame&) = default;
};

// The frame as one compact JSON text, without a line end.
std::string write_jsonrpc_frame(const JsonRpcFrame& frame);
// One line (without its line feed) as a frame: exactly one JSON value,
// nested at most 127 levels, then only white space. A number of any size
// reads (an id of 1e400 is kept as written; as a value, it is infinite).
serde::Result<JsonRpcFrame> read_jsonrpc_frame(std::string_view line);
// Which member of a frame given as an object has the wrong form:
// "member `method`: invalid type: ..."; none when each member present reads
// (the fault is another: one missing, or given twice).
std::optional<std::string> jsonrpc_member_fault(const json::Object& frame);

// What the program reports about itself under "server_info".
struct ServerInfo {
  std::string name;
  std::string version;
  static ServerInfo sdk_runtime();
  friend bool operator==(const ServerInfo&, const ServerInfo&) = default;
};

// ---- content a host sends with a prompt --------------------------------------

struct SdkText {
  std::string text;
  friend bool operator==(const SdkText&, const SdkText&) = default;
};
struct SdkReasoning {
  std::string text;
  friend bool operator==(const SdkReasoning&, const SdkReasoning&) = default;
};
struct SdkImage {
  std::string data;  // as the host sends it; the prompt handler reads it
  std::string mime_type;
  friend bool operator==(const SdkImage&, const SdkImage&) = default;
};
struct SdkFile {
  std::string receipt_id;  // a file uploaded earlier
  friend bool operator==(const SdkFile&, const SdkFile&) = default;
};

// Copy, move, destruction and comparison of the variant are defined once,
// in sdk.cc.
struct SdkContentBlockValue : std::variant<SdkText, SdkReasoning, SdkImage, SdkFile> {
  using variant::variant;
  using variant::operator=;
  SdkContentBlockValue();
  SdkContentBlockValue(const SdkContentBlockValue&);
  SdkContentBlockValue(SdkContentBlockValue&&) noexcept;
  SdkContentBlockValue& operator=(const SdkContentBlockValue&);
  SdkContentBlockValue& operator=(SdkContentBlockValue&&) noexcept;
  ~SdkContentBlockValue();
  friend bool operator==(const SdkContentBlockValue&, const SdkContentBlockValue&);
};

// Tagged by "type": "text", "reasoning", "image", "file" (this order is the
// order error messages list them in). Every field is required.
struct SdkContentBlock {
  SdkContentBlockValue value;
  friend bool operator==(const SdkContentBlock&, const SdkContentBlock&) = default;
};

// ---- method parameters --------------------------------------------------------

struct SessionPromptParams {
  std::string session_id;
  std::vector<SdkContentBlock> content_blocks;
  friend bool operator==(const SessionPromptParams&, const SessionPromptParams&) = default;
};

struct InitializeParams {
  std::string cwd;
  std::string provider;
  std::string model;
  std::optional<std::string> reasoning_effort;
  std::optional<uint64_t> max_tokens;
  friend bool operator==(const InitializeParams&, const InitializeParams&) = default;
};

enum class PageDirection : uint8_t { kBackward, kForward };

// Which direction and limit apply when absent is the paging method's choice.
struct SessionPageRequest {
  std::string session_id;
  std::optional<PageDirection> direction;
  std::optional<uint64_t> anchor_seq;
  std::optional<uint32_t> limit;
  friend bool operator==(const SessionPageRequest&, const SessionPageRequest&) = default;
};

struct SessionSearchRequest {
  std::string query;
  std::optional<uint32_t> limit;
  std::optional<std::string> cursor;
  friend bool operator==(const SessionSearchRequest&, const SessionSearchRequest&) = default;
};

// Readers of a request's `params`; the error text goes after the method's
// own prefix ("invalid session/prompt params: ...").
serde::Result<SdkContentBlock> read_sdk_content_block(const json::Value& v);
serde::Result<std::vector<SdkContentBlock>> read_sdk_content_blocks(const json::Value& v);
serde::Result<SessionPromptParams> read_session_prompt_params(const json::Value& v);
serde::Result<InitializeParams> read_initialize_params(const json::Value& v);
serde::Result<SessionPageRequest> read_session_page_request(const json::Value& v);
serde::Result<SessionSearchRequest> read_session_search_request(const json::Value& v);

}  // namespace brelm::protocol::sdk

namespace brelm::serde {

template <>
struct Describe<protocol::sdk::JsonRpcError> {
  using T = protocol::sdk::JsonRpcError;
  static constexpr RecordOpts record{.name = "JsonRpcError"};
  static constexpr auto fields = serde::Fields{
      field("code", &T::code),
      protocol::text_field("message", &T::message),
      field<protocol::JsonValueCodec>("data", &T::data),
  };
};

template <>
struct Describe<protocol::sdk::JsonRpcFrame> {
  using T = protocol::sdk::JsonRpcFrame;
  using J = protocol::JsonValueCodec;
  static constexpr RecordOpts record{.name = "JsonRpcFrame"};
  static constexpr auto fields = serde::Fields{
      protocol::text_field("jsonrpc", &T::jsonrpc),
      field("id", &T::id),
      protocol::text_field("method", &T::method),
      field<J>("params", &T::params),
      field<J>("result", &T::result),
      field("error", &T::error),
  };
};

template <>
struct Describe<protocol::sdk::ServerInfo> {
  using T = protocol::sdk::ServerInfo;
  static constexpr RecordOpts record{.name = "ServerInfo"};
  static constexpr auto fields = serde::Fields{
      protocol::text_field("name", &T::name),
      protocol::text_field("version", &T::version),
  };
};

template <>
struct Describe<protocol::sdk::SdkText> {
  static constexpr RecordOpts record{.name = "SdkContentBlock::Text",
                                     .expect_prefix = "struct variant "};
  static constexpr auto fields =
      serde::Fields{protocol::text_field("text", &protocol::sdk::SdkText::text)};
};
template <>
struct Describe<protocol::sdk::SdkReasoning> {
  static constexpr RecordOpts record{.name = "SdkContentBlock::Reasoning",
                                     .expect_prefix = "struct variant "};
  static constexpr auto fields =
      serde::Fields{protocol::text_field("text", &protocol::sdk::SdkReasoning::text)};
};
template <>
struct Describe<protocol::sdk::SdkImage> {
  using T = protocol::sdk::SdkImage;
  static constexpr RecordOpts record{.name = "SdkContentBlock::Image",
                                     .expect_prefix = "struct variant "};
  static constexpr auto fields = serde::Fields{
      protocol::text_field("data", &T::data),
      protocol::text_field("mime_type", &T::mime_type),
  };
};
template <>
struct Describe<protocol::sdk::SdkFile> {
  static constexpr RecordOpts record{.name = "SdkContentBlock::File",
                                     .expect_prefix = "struct variant "};
  static constexpr auto fields =
      serde::Fields{protocol::text_field("receipt_id", &protocol::sdk::SdkFile::receipt_id)};
};
template <>
struct Describe<protocol::sdk::SdkContentBlock> {
  static constexpr UnionOpts union_{
      .name = "SdkContentBlock", .style = Tagging::kInternal, .tag = "type"};
  static constexpr auto value = &protocol::sdk::SdkContentBlock::value;
  static constexpr std::array variants = {Variant{"text"}, Variant{"reasoning"},
                                          Variant{"image"}, Variant{"file"}};
};

template <>
struct Describe<protocol::sdk::SessionPromptParams> {
  using T = protocol::sdk::SessionPromptParams;
  static constexpr RecordOpts record{.name = "SessionPromptParams"};
  static constexpr auto fields = serde::Fields{
      protocol::text_field("session_id", &T::session_id),
      field("content_blocks", &T::content_blocks),
  };
};

template <>
struct Describe<protocol::sdk::InitializeParams> {
  using T = protocol::sdk::InitializeParams;
  static constexpr RecordOpts record{.name = "InitializeParams"};
  static constexpr auto fields = serde::Fields{
      protocol::text_field("cwd", &T::cwd),
      protocol::text_field("provider", &T::provider),
      protocol::text_field("model", &T::model),
      protocol::text_field("reasoning_effort", &T::reasoning_effort),
      field("max_tokens", &T::max_tokens),
  };
};

template <>
struct Describe<protocol::sdk::PageDirection> {
  static constexpr EnumOpts enumeration{.name = "PageDirection"};
  static constexpr std::array variants = {Variant{"backward"}, Variant{"forward"}};
};

template <>
struct Describe<protocol::sdk::SessionPageRequest> {
  using T = protocol::sdk::SessionPageRequest;
  static constexpr RecordOpts record{.name = "SessionPageRequest"};
  static constexpr auto fields = serde::Fields{
      protocol::text_field("session_id", &T::session_id),
      field("direction", &T::direction),
      field("anchor_seq", &T::anchor_seq),
      field("limit", &T::limit),
  };
};

template <>
struct Describe<protocol::sdk::SessionSearchRequest> {
  using T = protocol::sdk::SessionSearchRequest;
  static constexpr RecordOpts record{.name = "SessionSearchRequest"};
  static constexpr auto fields = serde::Fields{
      protocol::text_field("query", &T::query),
      field("limit", &T::limit),
      protocol::text_field("cursor", &T::cursor),
  };
};

}  // namespace brelm::serde
