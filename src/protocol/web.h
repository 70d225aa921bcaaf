// Tool results, web results and citations: the small records nested in both
// forms of content block and in session-log records.
//
//   ToolResultData          the result of a tool the agent ran for the
//                           model: a structured value plus its text
//   TextCitation            a source a provider attached to a text
//   WebSearchResultItem     one hit of the provider's web search, with the
//                           provider's opaque encrypted content
//   content::WebSearchSource  the client-facing hit, without it
//   WebFetchResult          one page fetched by the provider
//
// JSON: objects with the fields in the order below; an absent optional
// field is left out and reads as absent when missing or null; unknown keys
// are skipped; a key given twice fails. Readers also accept an array of the
// field values in this order (TextCitation may leave `encrypted_index` off
// the end; ToolResultData `is_error`). The opaque provider fields
// (`encrypted_index`, `encrypted_content`, `page_age`) are carried unchanged.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <tuple>

#include "base/shared.h"
#include "json/value.h"
#include "protocol/text.h"
#include "serde/describe.h"

namespace brelm::protocol {

struct TextCitation {
  std::string url;
  std::optional<std::string> title;
  std::optional<std::string> cited_text;
  std::optional<std::string> encrypted_index;
  friend bool operator==(const TextCitation&, const TextCitation&) = default;
};

struct WebSearchResultItem {
  std::string url;
  std::optional<std::string> title;
  std::optional<std::string> page_age = std::nullopt;
  std::optional<std::string> content = std::nullopt;
  std::optional<std::string> encrypted_content = std::nullopt;
  friend bool operator==(const WebSearchResultItem&, const WebSearchResultItem&) = default;
};

struct WebFetchResult {
  std::string url;
  std::optional<std::string> retrieved_at;
  std::optional<std::string> title;
  std::string content;
  friend bool operator==(const WebFetchResult&, const WebFetchResult&) = default;
};

// `canonical` may hold null, which is a present value and written as null;
// `is_error` is always written and false when missing (null is refused).
// The output is shared by the copies of a result (its log record, the
// message that carries it, the kept conversation, events): copying a
// result never copies the output.
struct ToolResultData {
  std::string tool_call_id;
  base::Shared<json::Value> canonical;
  base::Shared<std::string> rendered;
  bool is_error = false;
  friend bool operator==(const ToolResultData&, const ToolResultData&) = default;
};

// Strings shorter than this are left owned: sharing costs a small block.
inline constexpr std::size_t kMinSharedOutputBytes = 256;

// Lets each string member of `result.canonical` (an object) that the
// rendered text begins with share the rendered text's bytes instead of
// holding a copy: a command's output stands in its structured result and
// opens the text the model reads, and is then kept once. Nothing that is
// read or written changes. Call it before `result` is copied: a canonical
// value shared with other holders would be copied to be changed.
void share_output_text(ToolResultData& result);

namespace content {

struct WebSearchSource {
  std::string url;
  std::optional<std::string> title;
  std::optional<std::string> page_age = std::nullopt;
  std::optional<std::string> content = std::nullopt;
  friend bool operator==(const WebSearchSource&, const WebSearchSource&) = default;
};

}  // namespace content

}  // namespace brelm::protocol

namespace brelm::serde {

template <>
struct Describe<protocol::TextCitation> {
  using T = protocol::TextCitation;
  static constexpr RecordOpts record{.name = "TextCitation"};
  static constexpr auto fields = serde::Fields{
      protocol::text_field("url", &T::url),
      protocol::text_field("title", &T::title),
      protocol::text_field("cited_text", &T::cited_text),
      protocol::text_field("encrypted_index", &T::encrypted_index).defaulted(),
  };
};

template <>
struct Describe<protocol::WebSearchResultItem> {
  using T = protocol::WebSearchResultItem;
  static constexpr RecordOpts record{.name = "WebSearchResultItem"};
  static constexpr auto fields = serde::Fields{
      protocol::text_field("url", &T::url),
      protocol::text_field("title", &T::title),
      protocol::text_field("page_age", &T::page_age),
      protocol::text_field("content", &T::content),
      protocol::text_field("encrypted_content", &T::encrypted_content),
  };
};

template <>
struct Describe<protocol::WebFetchResult> {
  using T = protocol::WebFetchResult;
  static constexpr RecordOpts record{.name = "WebFetchResult"};
  static constexpr auto fields = serde::Fields{
      protocol::text_field("url", &T::url),
      protocol::text_field("retrieved_at", &T::retrieved_at),
      protocol::text_field("title", &T::title),
      protocol::text_field("content", &T::content),
  };
};

template <>
struct Describe<protocol::ToolResultData> {
  using T = protocol::ToolResultData;
  static constexpr RecordOpts record{.name = "ToolResultData"};
  static constexpr auto fields = serde::Fields{
      protocol::text_field("tool_call_id", &T::tool_call_id),
      field<protocol::SharedCodec<protocol::JsonValueCodec>>("canonical", &T::canonical),
      field<protocol::SharedCodec<protocol::TextCodec>>("rendered", &T::rendered),
      field("is_error", &T::is_error).defaulted(),
  };
};

template <>
struct Describe<protocol::content::WebSearchSource> {
  using T = protocol::content::WebSearchSource;
  static constexpr RecordOpts record{.name = "WebSearchSource"};
  static constexpr auto fields = serde::Fields{
      protocol::text_field("url", &T::url),
      protocol::text_field("title", &T::title),
      protocol::text_field("page_age", &T::page_age),
      protocol::text_field("content", &T::content),
  };
};

}  // namespace brelm::serde
