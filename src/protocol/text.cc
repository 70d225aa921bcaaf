#include "protocol/text.h"

namespace brelm::protocol {

std::string sanitize_text(std::string text) {
  if (base::is_valid_utf8(text)) return text;
  return base::utf8_lossy(text);
}

}  // namespace brelm::protocol
