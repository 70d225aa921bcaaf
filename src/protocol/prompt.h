// One part of a prompt as a client sends it with session/prompt and
// subagent/prompt: a text, an image carried inline, or the receipt of a file
// uploaded beforehand. Read only; the prompt methods turn parts into
// client-facing content blocks.
//
//   {"type":"text","text":"hi"}
//   {"type":"image","media_type":"image/png","data":"iVBOR...","name":"a.png"}
//   {"type":"file","receipt_id":"r-1"}
//
// "type" may stand anywhere; other keys are passed over (a `name` on a file
// part is ignored: the name and size come from the upload store). Also read
// as an array, tag first, every field present (`name` may be null there).
// RPC arguments are read as parsed values, where the tag must be a string.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <tuple>
#include <variant>

#include "protocol/content.h"
#include "protocol/text.h"
#include "serde/describe.h"

namespace brelm::protocol {

struct PromptText {
  std::string text;  // kept exactly as sent
  friend bool operator==(const PromptText&, const PromptText&) = default;
};
struct PromptImage {
  std::string media_type;
  std::string data;  // base64, neither decoded nor checked here
  std::optional<std::string> name;
  friend bool operator==(const PromptImage&, const PromptImage&) = default;
};
struct PromptFile {
  std::string receipt_id;
  friend bool operator==(const PromptFile&, const PromptFile&) = default;
};

struct PromptContentPart {
  std::variant<PromptText, PromptImage, PromptFile> value;
  friend bool operator==(const PromptContentPart&, const PromptContentPart&) = default;
};

// The client-facing block of a text or image part: text as is; an image
// with `mime_type` the part's media type, its data, and no URL. A file part
// needs its stored name and size: `file_block`.
content::ContentBlock prompt_part_block(const PromptText& part);
content::ContentBlock prompt_part_block(const PromptImage& part);
content::ContentBlock file_block(const PromptFile& part, std::string name, uint64_t bytes);

}  // namespace brelm::protocol

namespace brelm::serde {

template <>
struct Describe<protocol::PromptText> {
  using T = protocol::PromptText;
  static constexpr RecordOpts record{.name = "PromptContentPart::Text",
                                     .expect_prefix = "struct variant "};
  static constexpr auto fields = serde::Fields{protocol::text_field("text", &T::text)};
};
template <>
struct Describe<protocol::PromptImage> {
  using T = protocol::PromptImage;
  static constexpr RecordOpts record{.name = "PromptContentPart::Image",
                                     .expect_prefix = "struct variant "};
  static constexpr auto fields = serde::Fields{
      protocol::text_field("media_type", &T::media_type),
      protocol::text_field("data", &T::data),
      protocol::text_field("name", &T::name),
  };
};
template <>
struct Describe<protocol::PromptFile> {
  using T = protocol::PromptFile;
  static constexpr RecordOpts record{.name = "PromptContentPart::File",
                                     .expect_prefix = "struct variant "};
  static constexpr auto fields = serde::Fields{protocol::text_field("receipt_id", &T::receipt_id)};
};
template <>
struct Describe<protocol::PromptContentPart> {
  static constexpr UnionOpts union_{
      .name = "PromptContentPart", .style = Tagging::kInternal, .tag = "type"};
  static constexpr auto value = &protocol::PromptContentPart::value;
  static constexpr std::array variants = {Variant{"text"}, Variant{"image"}, Variant{"file"}};
};

}  // namespace brelm::serde
