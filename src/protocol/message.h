// Conversation messages and their content blocks.
//
// A `Message` is the unit of every conversation: the turn loop creates one
// for the user's prompt, each model answer and each tool result; the session
// log stores it; prompt assembly, compaction and the LLM adapters read it
// back. It owns its blocks and every string in them (plain values, deep
// copies), but for a text block's text, which may share immutable bytes
// with other blocks of equal text (`base::SharedText`): read as a string,
// compared by text, copied before any change, so that it behaves as an
// owned string to every reader and writer.
//
// `message::ContentBlock` is the content of a message and of the session
// log. It is not the client-facing `content::ContentBlock` (content.h): the
// two never stand in for each other and a tag of one is unknown to the other.
//
// JSON of a block: {"type":<snake_case tag>,"content":<body>}, "type" first.
// The body of "text" is the bare text string when there are no citations,
// else {"text":..,"citations":[..]}; read back, that object may hold only
// those two keys (either may be missing; another key fails) and a repeated
// key keeps its last value. Readers accept "type" and "content" in either
// order, skip other keys, take the tag's position (0-7) on buffered input,
// and take [tag, body] as well.
//
// JSON of a message: "id", "role", "content", then "model", "rpc_id",
// "provider", "reasoning_effort", "usage", "source" when present. The id is
// written as the 36-character lower-case form and read from any of the four
// UUID text forms. Also read from an array of the nine fields, which may
// stop before `source`.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "base/boxed.h"
#include "base/shared_text.h"
#include "base/uuid.h"
#include "json/value.h"
#include "protocol/source.h"
#include "protocol/text.h"
#include "protocol/uuid_codec.h"
#include "protocol/web.h"
#include "serde/serde.h"

namespace brelm::protocol::message {

enum class Role : uint8_t { kSystem, kUser, kAssistant, kTool };

// Token and request counts of one model call.
struct TokenUsage {
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  std::optional<uint64_t> total_tokens;
  std::optional<uint64_t> cache_read_tokens;
  std::optional<uint64_t> cache_write_tokens;
  std::optional<uint64_t> reasoning_tokens;
  std::optional<uint64_t> web_search_requests;
  std::optional<uint64_t> web_fetch_requests;
  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

struct TextData {
  // Owned, or shared with other blocks of equal text (`ContentBlock::shared_text`).
  base::SharedText text;
  std::vector<TextCitation> citations;
  friend bool operator==(const TextData&, const TextData&) = default;
};

// The provider's opaque fields (`signature`, `id`, `encrypted_content`,
// `redacted`) are kept exactly as received and sent back with the history.
// `redacted` is the data of a block of thinking the provider encrypted
// (Anthropic's `redacted_thinking`): such a block has no text, and goes
// back only to the API it came from.
struct ReasoningData {
  std::string text;
  std::optional<std::string> signature;
  std::optional<std::string> id;
  std::optional<std::string> encrypted_content;
  std::optional<std::string> redacted = std::nullopt;
  friend bool operator==(const ReasoningData&, const ReasoningData&) = default;
};

struct ToolCall {
  std::string id;
  std::string name;
  json::Value arguments;  // any JSON value, null included
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

struct ImageData {
  std::string media_type;
  std::string data;  // inline, as the producer stored it (base64)
  std::optional<std::string> name;
  friend bool operator==(const ImageData&, const ImageData&) = default;
};

// An uploaded file: its receipt and the read-only copy saved at `path`.
struct FileRef {
  std::string receipt_id;
  std::string name;
  uint64_t bytes = 0;
  std::string path;
  friend bool operator==(const FileRef&, const FileRef&) = default;
};

// A tool the provider runs itself (web search, web fetch).
struct ServerToolCall {
  std::string id;
  std::string name;
  json::Value input;
  friend bool operator==(const ServerToolCall&, const ServerToolCall&) = default;
};

// {"kind":"web_search","content":[hits]} or {"kind":"web_fetch","content":{page}}.
struct ServerToolResultContent {
  std::variant<std::vector<WebSearchResultItem>, WebFetchResult> value;
  friend bool operator==(const ServerToolResultContent&,
                         const ServerToolResultContent&) = default;
};

struct ServerToolResult {
  std::string tool_use_id;
  std::string tool;
  ServerToolResultContent content;
  std::optional<std::string> error;
  friend bool operator==(const ServerToolResult&, const ServerToolResult&) = default;
};

struct ContentBlock {
  // Copy, move, destruction and comparison of the variant are defined once,
  // in message.cc: every message copied or compared elsewhere calls them
  // instead of instantiating the variant's machinery again.
  struct Value : std::variant<TextData, ReasoningData, ToolCall, ToolResultData, ImageData,
                              FileRef, ServerToolCall, ServerToolResult> {
    using variant::variant;
    using variant::operator=;
    Value();
    Value(const Value&);
    Value(Value&&) noexcept;
    Value& operator=(const Value&);
    Value& operator=(Value&&) noexcept;
    ~Value();
    friend bool operator==(const Value&, const Value&);
  };
  Value value;

  // A text block with no citations; invalid UTF-8 is replaced.
  static ContentBlock text(std::string text);
  // The same, its bytes shared with every live block made here from equal
  // text (a process-wide table of the texts made lately, held weakly): for
  // large texts that many sessions hold alike, as the system prompt.
  static ContentBlock shared_text(std::string text);
  // A text block's bytes shared as `shared_text` shares them (a prompt read
  // back from a log), kept as they are (written as any text is); other
  // blocks are left alone.
  void share_text();

  // The token estimate of this block when sent to a model.
  uint32_t estimate_tokens() const;

  friend bool operator==(const ContentBlock&, const ContentBlock&) = default;
};

// Copy, move, destruction and comparison are defined once, in message.cc,
// since messages are copied and compared nearly everywhere.
struct Message {
  Message() noexcept;
  Message(const Message&);
  Message(Message&&) noexcept;
  Message& operator=(const Message&);
  Message& operator=(Message&&) noexcept;
  ~Message();

  base::Uuid id;
  Role role = Role::kUser;
  std::vector<ContentBlock> content;
  // Boxed, each alone: a session holds many messages, and only the model's
  // answers carry the first three (a prompt sent over RPC the id); an
  // inline optional string would cost every other message 40 bytes apiece.
  base::Boxed<std::string> model;
  base::Boxed<std::string> rpc_id;
  base::Boxed<std::string> provider;
  base::Boxed<std::string> reasoning_effort;
  // Boxed: both are absent from most messages.
  base::Boxed<TokenUsage> usage;
  base::Boxed<source::MessageSource> source;

  // A message with a fresh random (version 4) id and every optional field
  // absent.
  static Message create(Role role, std::vector<ContentBlock> content);

  // The texts of every Text block, concatenated in block order.
  std::string text() const;
  // The texts of every Reasoning block, concatenated in block order.
  std::string reasoning_text() const;
  // The tool calls, in block order; the pointers live as long as the
  // message's content is left alone.
  std::vector<const ToolCall*> tool_calls() const;

  friend bool operator==(const Message&, const Message&);
};

}  // namespace brelm::protocol::message

namespace brelm::protocol {
using message::Message;
using message::Role;
using message::TokenUsage;
}  // namespace brelm::protocol

namespace brelm::serde {

template <>
struct Describe<protocol::message::Role> {
  static constexpr EnumOpts enumeration{.name = "Role"};
  static constexpr std::array variants = {Variant{"system"}, Variant{"user"},
                                          Variant{"assistant"}, Variant{"tool"}};
};

template <>
struct Describe<protocol::message::TokenUsage> {
  using T = protocol::message::TokenUsage;
  static constexpr RecordOpts record{.name = "TokenUsage"};
  static constexpr auto fields = serde::Fields{
      field("input_tokens", &T::input_tokens),
      field("output_tokens", &T::output_tokens),
      field("total_tokens", &T::total_tokens),
      field("cache_read_tokens", &T::cache_read_tokens),
      field("cache_write_tokens", &T::cache_write_tokens),
      field("reasoning_tokens", &T::reasoning_tokens),
      field("web_search_requests", &T::web_search_requests),
      field("web_fetch_requests", &T::web_fetch_requests),
  };
};

// The object form of a text body; only read through Codec<TextData>.
namespace protocol_detail {
struct TextBody {
  std::string text;
  std::vector<protocol::TextCitation> citations;
};
}  // namespace protocol_detail

template <>
struct Describe<protocol_detail::TextBody> {
  using T = protocol_detail::TextBody;
  static constexpr RecordOpts record{.name = "TextData",
                                     .unknown = Unknown::kDeny,
                                     .duplicates = Duplicates::kLastWins,
                                     .array_form = false};
  static constexpr auto fields = serde::Fields{
      protocol::text_field("text", &T::text).defaulted(),
      field("citations", &T::citations).defaulted(),
  };
};

template <>
struct Codec<protocol::message::TextData> {
  static constexpr std::string_view expected = "a text string or a text object with citations";
  template <class S>
  static Status read(S& s, protocol::message::TextData& out) {
    auto mark = s.mark();
    auto k = s.peek();
    if (!k) return Fail(std::move(k).error());
    if (*k == Kind::kString) {
      out.citations.clear();
      std::string text;
      auto st = s.read_string(text, expected);
      if (st) out.text = std::move(text);
      return st;
    }
    if (*k == Kind::kMap) {
      protocol_detail::TextBody body;
      if (auto st = read_record(s, body); !st) return st;
      out.text = std::move(body.text);
      out.citations = std::move(body.citations);
      return {};
    }
    return Fail(s.fail(mark, invalid_type(s.found(), expected)));
  }
  template <class P>
  static bool read_written(json::Tokenizer& t, protocol::message::TextData& out) {
    const std::optional<Kind> k = peek_written(t);
    if (k == Kind::kString) {
      out.citations.clear();
      return read_written_with<P, protocol::TextCodec>(t, out.text);
    }
    if (k != Kind::kMap) return false;
    protocol_detail::TextBody body;
    if (!read_written_with<P, Codec<protocol_detail::TextBody>>(t, body)) return false;
    out.text = std::move(body.text);
    out.citations = std::move(body.citations);
    return true;
  }
  template <class W>
  static void write(W& w, const protocol::message::TextData& v) {
    if (v.citations.empty()) {
      protocol::TextCodec::write(w, v.text);
      return;
    }
    w.begin_object();
    w.key("text");
    protocol::TextCodec::write(w, v.text);
    w.key("citations");
    Codec<std::vector<protocol::TextCitation>>::write(w, v.citations);
    w.end_object();
  }
};

#define BRELM_BODY(Name) \
  static constexpr RecordOpts record { .name = Name }

template <>
struct Describe<protocol::message::ReasoningData> {
  using T = protocol::message::ReasoningData;
  BRELM_BODY("ReasoningData");
  static constexpr auto fields = serde::Fields{
      protocol::text_field("text", &T::text),
      protocol::text_field("signature", &T::signature),
      protocol::text_field("id", &T::id),
      protocol::text_field("encrypted_content", &T::encrypted_content),
      protocol::text_field("redacted", &T::redacted),
  };
};
template <>
struct Describe<protocol::message::ToolCall> {
  using T = protocol::message::ToolCall;
  BRELM_BODY("ToolCall");
  static constexpr auto fields = serde::Fields{
      protocol::text_field("id", &T::id),
      protocol::text_field("name", &T::name),
      field<protocol::JsonValueCodec>("arguments", &T::arguments),
  };
};
template <>
struct Describe<protocol::message::ImageData> {
  using T = protocol::message::ImageData;
  BRELM_BODY("ImageData");
  static constexpr auto fields = serde::Fields{
      protocol::text_field("media_type", &T::media_type),
      protocol::text_field("data", &T::data),
      protocol::text_field("name", &T::name),
  };
};
template <>
struct Describe<protocol::message::FileRef> {
  using T = protocol::message::FileRef;
  BRELM_BODY("FileRef");
  static constexpr auto fields = serde::Fields{
      protocol::text_field("receipt_id", &T::receipt_id),
      protocol::text_field("name", &T::name),
      field("bytes", &T::bytes),
      protocol::text_field("path", &T::path),
  };
};
template <>
struct Describe<protocol::message::ServerToolCall> {
  using T = protocol::message::ServerToolCall;
  BRELM_BODY("ServerToolCall");
  static constexpr auto fields = serde::Fields{
      protocol::text_field("id", &T::id),
      protocol::text_field("name", &T::name),
      field<protocol::JsonValueCodec>("input", &T::input),
  };
};
template <>
struct Describe<protocol::message::ServerToolResultContent> {
  static constexpr UnionOpts union_{.name = "ServerToolResultContent",
                                    .style = Tagging::kAdjacent,
                                    .tag = "kind",
                                    .content = "content"};
  static constexpr auto value = &protocol::message::ServerToolResultContent::value;
  static constexpr std::array variants = {Variant{"web_search"}, Variant{"web_fetch"}};
};
template <>
struct Describe<protocol::message::ServerToolResult> {
  using T = protocol::message::ServerToolResult;
  BRELM_BODY("ServerToolResult");
  static constexpr auto fields = serde::Fields{
      protocol::text_field("tool_use_id", &T::tool_use_id),
      protocol::text_field("tool", &T::tool),
      field("content", &T::content),
      protocol::text_field("error", &T::error),
  };
};

#undef BRELM_BODY

template <>
struct Describe<protocol::message::ContentBlock> {
  static constexpr UnionOpts union_{.name = "ContentBlock",
                                    .style = Tagging::kAdjacent,
                                    .tag = "type",
                                    .content = "content"};
  static constexpr auto value = &protocol::message::ContentBlock::value;
  static constexpr std::array variants = {
      Variant{"text"},      Variant{"reasoning"},        Variant{"tool_call"},
      Variant{"tool_result"}, Variant{"image"},          Variant{"file"},
      Variant{"server_tool_call"}, Variant{"server_tool_result"}};
};

// A message block is read from a buffered copy whatever the input, so that
// every input accepts the same forms: the tag as a name or as its position
// 0-7, and [tag, body].
template <>
struct Codec<protocol::message::ContentBlock> {
  template <class S>
  static Status read(S& s, protocol::message::ContentBlock& out) {
    if constexpr (std::is_same_v<S, ContentSource>) {
      return read_union(s, out);
    } else {
      auto mark = s.mark();
      auto c = s.buffer();
      if (!c) return Fail(std::move(c).error());
      ContentSource cs(*c, null_text_of(s), /*consume=*/true);
      if (auto st = read_union(cs, out); !st) return Fail(s.fail(mark, std::move(st).error()));
      return {};
    }
  }
  // The written form is the union's own: {"type":"<name>","content":...}.
  template <class P>
  static bool read_written(json::Tokenizer& t, protocol::message::ContentBlock& out) {
    return read_written_union<P>(t, out);
  }
  template <class W>
  static void write(W& w, const protocol::message::ContentBlock& v) {
    write_union(w, v);
  }
};

template <>
struct Describe<protocol::message::Message> {
  using T = protocol::message::Message;
  static constexpr RecordOpts record{.name = "Message"};
  static constexpr auto fields = serde::Fields{
      field<protocol::UuidCodec>("id", &T::id),
      field("role", &T::role),
      field("content", &T::content),
      protocol::text_field("model", &T::model),
      protocol::text_field("rpc_id", &T::rpc_id),
      protocol::text_field("provider", &T::provider),
      protocol::text_field("reasoning_effort", &T::reasoning_effort),
      field("usage", &T::usage),
      // May be left off the end of the array form.
      field("source", &T::source).defaulted(),
  };
};

}  // namespace brelm::serde
