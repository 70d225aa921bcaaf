/*
 * Converts client-facing content blocks into a user message, and defines in one place the block
 * variant's copy, move, destruction and comparison. The conversion walks the blocks in order and
 * collects what the message form can carry. The message, with its id and rpc_id, is made only when
 * something was collected.
 */
#include "protocol/content.h"

#include <utility>

namespace brelm::protocol::content {

bool operator==(const ToolResult& a, const ToolResult& b) {
  // The optionals themselves are compared, so an unset is_error differs from one set to false.
  return a.tool_call_id == b.tool_call_id && a.content == b.content &&
         a.is_error == b.is_error;
}

ContentBlockValue::ContentBlockValue() = default;
ContentBlockValue::ContentBlockValue(const ContentBlockValue&) = default;
ContentBlockValue::ContentBlockValue(ContentBlockValue&&) noexcept = default;
ContentBlockValue& ContentBlockValue::operator=(const ContentBlockValue&) = default;
ContentBlockValue& ContentBlockValue::operator=(ContentBlockValue&&) noexcept = default;
ContentBlockValue::~ContentBlockValue() = default;
bool operator==(const ContentBlockValue&, const ContentBlockValue&) = default;

ContentBlock ContentBlock::text(std::string text) {
  return ContentBlock{Text{sanitize_text(std::move(text)), {}}};
}

std::optional<message::Message> wire_blocks_to_message(const std::vector<ContentBlock>& blocks,
                                                       std::string rpc_id,
                                                       const FileResolver& resolve_file) {
  std::vector<message::ContentBlock> out;
  for (const ContentBlock& b : blocks) {
    if (const auto* t = std::get_if<Text>(&b.value)) {
      out.push_back(message::ContentBlock::text(t->text));
    } else if (const auto* i = std::get_if<Image>(&b.value)) {
      if (!i->data) continue;
      out.push_back(message::ContentBlock{message::ImageData{i->mime_type, *i->data, std::nullopt}});
    } else if (const auto* f = std::get_if<File>(&b.value)) {
      // Calling an empty std::function throws, so without a resolver file blocks are dropped.
      if (!resolve_file) continue;
      if (auto ref = resolve_file(f->receipt_id)) {
        out.push_back(message::ContentBlock{std::move(*ref)});
      }
    }
  }
  // Tested before the move below, which gives the blocks away.
  if (out.empty()) return std::nullopt;
  message::Message m = message::Message::create(message::Role::kUser, std::move(out));
  m.rpc_id = std::move(rpc_id);
  return m;
}

}  // namespace brelm::protocol::content
