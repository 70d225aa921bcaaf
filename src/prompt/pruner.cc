/*
 * Scans a log slice for visible user messages, tries the cut on each tool result in them and
 * returns the shortened texts as records. The log itself is only read; each record names its
 * target by the entry's seq and the tool call id.
 */
#include "prompt/pruner.h"

#include "base/utf8.h"

namespace brelm::prompt {

namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::optional<std::string> head_tail_cut(std::string_view text) {
  if (text.size() <= kPruneLongChars) return std::nullopt;  // bytes bound characters
  if (base::count_scalars(text) <= kPruneLongChars) return std::nullopt;
  size_t head = 0;
  // Each pass steps over one lead byte and its continuation bytes, so no character is split. The
  // checks above leave only texts of more than 8192 characters, so head and tail (4096 + 1024)
  // cannot meet.
  for (size_t chars = 0; chars < kPruneHeadChars; ++chars) {
    do {
      ++head;
    } while (head < text.size() && is_continuation(text[head]));
  }
  size_t tail = text.size();
  for (size_t chars = 0; chars < kPruneTailChars; ++chars) {
    do {
      --tail;
    } while (tail > 0 && is_continuation(text[tail]));
  }
  std::string out;
  out.reserve(head + kPruneMarker.size() + (text.size() - tail));
  out.append(text.substr(0, head)).append(kPruneMarker).append(text.substr(tail));
  return out;
}

std::vector<session_log::PruneRecord> collect_prune_records(derive::Records records) {
  const auto ranges = derive::surface_hidden_ranges(records);
  const derive::SpanIndex hidden(ranges);
  std::vector<session_log::PruneRecord> out;
  for (const auto& e : records) {
    const auto* m = std::get_if<session_log::Message>(&e.kind);
    if (m == nullptr || m->message.role != protocol::Role::kUser || hidden.contains(e.seq)) {
      continue;
    }
    for (const auto& b : m->message.content) {
      const auto* r = std::get_if<protocol::ToolResultData>(&b.value);
      if (r == nullptr) continue;
      if (auto cut = head_tail_cut(*r->rendered)) {
        out.push_back({e.seq, r->tool_call_id, std::move(*cut)});
      }
    }
  }
  return out;
}

}  // namespace brelm::prompt
