#include "llm/wire_cache.h"

namespace brelm::llm {

WireCache::Parts WireCache::parts(std::string_view form, const protocol::MessageList& messages,
                                  const Translate& translate) {
  std::unique_lock lock(mu_);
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
  for (std::size_t i = kept; i < messages.size(); ++i) {
    std::string t = translate(messages[i]);
    // A part grown by appending can hold up to twice its size; it is kept
    // for the rest of the conversation, so only its size is.
    if (t.capacity() - t.size() > t.size() / 16 + 64) t.shrink_to_fit();
    texts_.push_back(std::make_shared<const std::string>(std::move(t)));
  }
  seen_ = messages;
  return Parts(std::move(lock), texts_);
}

std::size_t WireCache::Parts::size() const {
  // By index: a range-for over Shared values trips g++ 12 on the iterators'
  // comparison (Shared's comparison with anything is looked up for it).
  std::size_t size = 2;
  for (std::size_t i = 0; i < texts_->size(); ++i) size += (*texts_)[i]->size() + 1;
  return size;
}

void WireCache::Parts::write(json::Writer& w) const {
  w.begin_array();
  for (std::size_t i = 0; i < texts_->size(); ++i) {
    if (!(*texts_)[i]->empty()) w.write_raw(*(*texts_)[i]);
  }
  w.end_array();
}

void WireCache::Parts::append_pieces(std::vector<std::shared_ptr<const std::string>>& out) const {
  // One of each separator for the process: a piece is shared, not copied.
  static const auto open = std::make_shared<const std::string>("[");
  static const auto comma = std::make_shared<const std::string>(",");
  static const auto close = std::make_shared<const std::string>("]");
  out.push_back(open);
  bool first = true;
  for (std::size_t i = 0; i < texts_->size(); ++i) {
    const std::shared_ptr<const std::string>& t = (*texts_)[i];
    if (t->empty()) continue;
    if (!first) out.push_back(comma);
    first = false;
    out.push_back(t);
  }
  out.push_back(close);
}

std::shared_ptr<const std::string> WireCache::tools_text(std::string_view form, const protocol::ToolList& tools,
                                                const WriteTools& write) {
  std::lock_guard lock(mu_);
  if (tools_form_ != form || tools_ != tools) {
    tools_text_ = std::make_shared<const std::string>(write(tools.specs()));
    tools_ = tools;
    tools_form_ = std::string(form);
  }
  return tools_text_;
}

}  // namespace brelm::llm
