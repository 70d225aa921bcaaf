// The client-facing content block: prompts that clients send, queued
// prompts (held and logged in this form), tool results shown to clients and
// the web API. Not the message block of message.h: tags here are kebab-case
// and fields stand beside "type" in one object.
//
//   {"type":"text","text":"hi"}
//   {"type":"tool-result","tool_call_id":"c1","content":[{"type":"text","text":"ok"}]}
//
// Writing: "type" first, then the variant's fields in declared order;
// absent optional fields are left out; `citations` only when not empty;
// `sources` and a tool result's `content` always (`[]` when empty);
// `is_error` of a tool result only when set (true or false).
// Reading: "type" anywhere in the object (or first in an array form, or as
// the variant's position 0-7 on buffered input); unknown keys are skipped;
// a key given twice fails. Tool results nest; the depth is bounded by the
// nesting limit of the JSON reader that produced the input.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "protocol/message.h"
#include "protocol/text.h"
#include "protocol/web.h"
#include "serde/serde.h"

namespace brelm::protocol::content {

struct ContentBlock;

struct Text {
  std::string text;
  std::vector<TextCitation> citations;
  friend bool operator==(const Text&, const Text&) = default;
};
struct Reasoning {
  std::string text;
  friend bool operator==(const Reasoning&, const Reasoning&) = default;
};
struct Image {
  std::string mime_type;
  std::optional<std::string> data;
  std::optional<std::string> url;
  friend bool operator==(const Image&, const Image&) = default;
};
struct File {
  std::string receipt_id;
  std::optional<std::string> name;
  std::optional<uint64_t> bytes;
  friend bool operator==(const File&, const File&) = default;
};
// `arguments` is JSON text held in a string, never a nested object.
struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};
// `is_error` has three states: failed, succeeded, nobody said.
struct ToolResult {
  std::string tool_call_id;
  std::vector<ContentBlock> content;
  std::optional<bool> is_error;
  // Defined in content.cc: comparing the nested blocks expands the
  // comparison of every block kind.
  friend bool operator==(const ToolResult&, const ToolResult&);
};
struct ServerToolCall {
  std::string id;
  std::string name;
  std::string input;
  friend bool operator==(const ServerToolCall&, const ServerToolCall&) = default;
};
struct ServerToolResult {
  std::string tool_use_id;
  std::string tool;
  std::vector<WebSearchSource> sources;
  std::optional<WebFetchResult> fetched;
  std::optional<std::string> error;
  friend bool operator==(const ServerToolResult&, const ServerToolResult&) = default;
};

// Copy, move, destruction and comparison of the variant are defined once,
// in content.cc: every block list copied or compared elsewhere calls them
// instead of instantiating the variant's machinery again.
struct ContentBlockValue : std::variant<Text, Reasoning, Image, File, ToolCall, ToolResult,
                                        ServerToolCall, ServerToolResult> {
  using variant::variant;
  using variant::operator=;
  ContentBlockValue();
  ContentBlockValue(const ContentBlockValue&);
  ContentBlockValue(ContentBlockValue&&) noexcept;
  ContentBlockValue& operator=(const ContentBlockValue&);
  ContentBlockValue& operator=(ContentBlockValue&&) noexcept;
  ~ContentBlockValue();
  friend bool operator==(const ContentBlockValue&, const ContentBlockValue&);
};

struct ContentBlock {
  ContentBlockValue value;

  // A text block with no citations; invalid UTF-8 is replaced.
  static ContentBlock text(std::string text);

  friend bool operator==(const ContentBlock&, const ContentBlock&) = default;
};

// Looks up an uploaded file by its receipt; nullopt when the receipt no
// longer resolves. The result is the message block's file reference.
using FileResolver = std::function<std::optional<message::FileRef>(const std::string& receipt_id)>;

// A client's prompt content as a user message: text blocks keep their text
// (citations are dropped), images that carry data become message images
// (`mime_type` as the media type, no name), files resolved through
// `resolve_file` become file references; every other block, an image
// without data and an unresolved file are dropped. The message has a fresh
// id, role user and `rpc_id`; nullopt when no block remains.
std::optional<message::Message> wire_blocks_to_message(const std::vector<ContentBlock>& blocks,
                                                       std::string rpc_id,
                                                       const FileResolver& resolve_file);

}  // namespace brelm::protocol::content

namespace brelm::serde {

#define BRELM_WIRE_VARIANT(Name) \
  static constexpr RecordOpts record{.name = Name, .expect_prefix = "struct variant "}

template <>
struct Describe<protocol::content::Text> {
  using T = protocol::content::Text;
  BRELM_WIRE_VARIANT("ContentBlock::Text");
  static constexpr auto fields = serde::Fields{
      protocol::text_field("text", &T::text),
      field("citations", &T::citations).defaulted().write_if_non_empty(),
  };
};
template <>
struct Describe<protocol::content::Reasoning> {
  using T = protocol::content::Reasoning;
  BRELM_WIRE_VARIANT("ContentBlock::Reasoning");
  static constexpr auto fields = serde::Fields{protocol::text_field("text", &T::text)};
};
template <>
struct Describe<protocol::content::Image> {
  using T = protocol::content::Image;
  BRELM_WIRE_VARIANT("ContentBlock::Image");
  static constexpr auto fields = serde::Fields{
      protocol::text_field("mime_type", &T::mime_type),
      protocol::text_field("data", &T::data),
      protocol::text_field("url", &T::url),
  };
};
template <>
struct Describe<protocol::content::File> {
  using T = protocol::content::File;
  BRELM_WIRE_VARIANT("ContentBlock::File");
  static constexpr auto fields = serde::Fields{
      protocol::text_field("receipt_id", &T::receipt_id),
      protocol::text_field("name", &T::name),
      field("bytes", &T::bytes),
  };
};
template <>
struct Describe<protocol::content::ToolCall> {
  using T = protocol::content::ToolCall;
  BRELM_WIRE_VARIANT("ContentBlock::ToolCall");
  static constexpr auto fields = serde::Fields{
      protocol::text_field("id", &T::id),
      protocol::text_field("name", &T::name),
      protocol::text_field("arguments", &T::arguments),
  };
};
template <>
struct Describe<protocol::content::ToolResult> {
  using T = protocol::content::ToolResult;
  BRELM_WIRE_VARIANT("ContentBlock::ToolResult");
  static constexpr auto fields = serde::Fields{
      protocol::text_field("tool_call_id", &T::tool_call_id),
      field("content", &T::content),
      field("is_error", &T::is_error),
  };
};
template <>
struct Describe<protocol::content::ServerToolCall> {
  using T = protocol::content::ServerToolCall;
  BRELM_WIRE_VARIANT("ContentBlock::ServerToolCall");
  static constexpr auto fields = serde::Fields{
      protocol::text_field("id", &T::id),
      protocol::text_field("name", &T::name),
      protocol::text_field("input", &T::input),
  };
};
template <>
struct Describe<protocol::content::ServerToolResult> {
  using T = protocol::content::ServerToolResult;
  BRELM_WIRE_VARIANT("ContentBlock::ServerToolResult");
  static constexpr auto fields = serde::Fields{
      protocol::text_field("tool_use_id", &T::tool_use_id),
      protocol::text_field("tool", &T::tool),
      field("sources", &T::sources).defaulted(),
      field("fetched", &T::fetched).defaulted(),
      protocol::text_field("error", &T::error).defaulted(),
  };
};

#undef BRELM_WIRE_VARIANT

template <>
struct Describe<protocol::content::ContentBlock> {
  static constexpr UnionOpts union_{
      .name = "ContentBlock", .style = Tagging::kInternal, .tag = "type"};
  static constexpr auto value = &protocol::content::ContentBlock::value;
  static constexpr std::array variants = {
      Variant{"text"},      Variant{"reasoning"},   Variant{"image"},
      Variant{"file"},      Variant{"tool-call"},   Variant{"tool-result"},
      Variant{"server-tool-call"}, Variant{"server-tool-result"}};
};

}  // namespace brelm::serde
