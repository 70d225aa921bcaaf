/*
 * Turns prompt parts into client-facing content blocks; a file part holds just a receipt, so the
 * caller supplies its name and size.
 */
#include "protocol/prompt.h"

#include <utility>

namespace brelm::protocol {

content::ContentBlock prompt_part_block(const PromptText& part) {
  return content::ContentBlock::text(part.text);
}

content::ContentBlock prompt_part_block(const PromptImage& part) {
  // The part's own `name` is not carried over.
  return content::ContentBlock{content::Image{part.media_type, part.data, std::nullopt}};
}

content::ContentBlock file_block(const PromptFile& part, std::string name, uint64_t bytes) {
  return content::ContentBlock{content::File{part.receipt_id, std::move(name), bytes}};
}

}  // namespace brelm::protocol
