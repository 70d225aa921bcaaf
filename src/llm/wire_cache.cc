#include "llm/wire_cache.h"

namespace brelm::llm {

std::string WireCache::array_text(std::string_view form, const protocol::MessageList& messages,
                                  const Translate& translate) {
  std::lock_guard lock(mu_);
  std::size_t kept = 0;
  if (form_ == form) {
    const std::size_t n = std::min(seen_.size(), messages.size());
    // The same object of a block the kept list still holds cannot have
    // changed; another object is compared by value.
    while (kept < n && (&seen_[kept] == &messages[kept] || seen_[kept] == messages[kept])) ++kept;
  } else {
    form_ = std::string(form);
  }
  texts_.resize(kept);
  for (std::size_t i = kept; i < messages.size(); ++i) texts_.push_back(translate(messages[i]));
  seen_ = messages;

  std::size_t size = 2;
  for (const std::string& t : texts_) size += t.size() + 1;
  std::string out;
  out.reserve(size);
  out += '[';
  bool first = true;
  for (const std::string& t : texts_) {
    if (t.empty()) continue;
    if (!first) out += ',';
    out += t;
    first = false;
  }
  out += ']';
  return out;
}

std::string WireCache::tools_text(std::string_view form, const protocol::ToolList& tools,
                                  const WriteTools& write) {
  std::lock_guard lock(mu_);
  if (tools_form_ != form || tools_ != tools) {
    tools_text_ = write(tools.specs());
    tools_ = tools;
    tools_form_ = std::string(form);
  }
  return tools_text_;
}

}  // namespace brelm::llm
