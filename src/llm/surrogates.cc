/*
 * Finds surrogate halves in their 3-byte form and turns them into whole characters or U+FFFD. One
 * decoder reads the form at a byte offset; a whole-string pass built on it joins or replaces the
 * halves, and walkers carry that pass through JSON trees and the strings of stream chunks. Text
 * and reasoning deltas go through a joiner each, which holds a trailing high half until its
 * channel's next non-empty delta. A Finish chunk or a last finish() must follow the final delta,
 * or a held half is lost.
 */
#include "llm/surrogates.h"

#include <cstring>

namespace brelm::llm {

namespace {

constexpr std::size_t kFormSize = 3;

// The surrogate at `at` (a lead byte ED followed by A0..BF), or 0.
unsigned surrogate_at(std::string_view s, std::size_t at) {
  // Fewer than three bytes left gives 0 instead of a read past the end; mend_surrogates relies on
  // this when it looks for a second half after the last one.
  if (at + kFormSize > s.size() || static_cast<unsigned char>(s[at]) != 0xED) return 0;
  const auto b1 = static_cast<unsigned char>(s[at + 1]);
  // ED also leads the ordinary characters U+D000 to U+D7FF, whose second byte is 80..9F.
  if (b1 < 0xA0 || b1 > 0xBF) return 0;
  const auto b2 = static_cast<unsigned char>(s[at + 2]);
  // ED A0 BD gives 0xD000 | 0x800 | 0x3D = 0xD83D. A half is at least 0xD800, so 0 is free to mean
  // none.
  return 0xD000u | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
}

bool is_high(unsigned u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(unsigned u) { return u >= 0xDC00 && u <= 0xDFFF; }

bool ends_with_high(std::string_view s) {
  return s.size() >= kFormSize && is_high(surrogate_at(s, s.size() - kFormSize));
}
bool starts_with_low(std::string_view s) { return is_low(surrogate_at(s, 0)); }

void append_pair(std::string& out, unsigned high, unsigned low) {
  // D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600, written below as F0 9F 98 80.
  const unsigned cp = 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
  out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
  out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
  out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
  out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
}

void mend_value(json::Value& v);

void mend_object(json::Object& o) {
  bool key_changed = false;
  for (auto& [key, value] : o) {
    // This pass mends the values in place whatever the keys hold; the object is rebuilt only when
    // a key needs mending too.
    key_changed = key_changed || has_lone_surrogate(key);
    mend_value(value);
  }
  if (!key_changed) return;
  std::vector<json::Object::value_type> pairs;
  for (auto& [key, value] : o) {
    std::string k = key;
    mend_surrogates(k);
    pairs.emplace_back(std::move(k), std::move(value));
  }
  o = json::Object::from_pairs(std::move(pairs));
}

// Provider-built values are shallow (tool inputs, a search query); the
// recursion is bounded by the reader's nesting limit.
void mend_value(json::Value& v) {
  if (v.is_string()) {
    mend_surrogates(v.as_string());
  } else if (v.is_array()) {
    for (json::Value& e : v.as_array()) mend_value(e);
  } else if (v.is_object()) {
    mend_object(v.as_object());
  }
}

void mend(std::optional<std::string>& s) {
  if (s) mend_surrogates(*s);
}

// The visitor for ChunkMender::push. std::visit needs a call for every alternative, hence also the
// empty ones and those for Text and Reasoning, which push sends through the joiners instead.
struct Mend {
  void operator()(StreamChunk::Text& c) const { mend_surrogates(c.text); }
  void operator()(StreamChunk::Reasoning& c) const { mend_surrogates(c.text); }
  void operator()(StreamChunk::ToolCall& c) const {
    mend_surrogates(c.call.id);
    mend_surrogates(c.call.name);
    mend_value(c.call.arguments);
  }
  void operator()(StreamChunk::ServerToolCall& c) const {
    mend_surrogates(c.call.id);
    mend_surrogates(c.call.name);
    mend_value(c.call.input);
  }
  void operator()(StreamChunk::ServerToolResult& c) const {
    mend_surrogates(c.result.tool_use_id);
    mend_surrogates(c.result.tool);
    mend(c.result.error);
    // Content that is neither a hit list nor a fetched page passes unchanged.
    if (auto* hits = std::get_if<std::vector<protocol::WebSearchResultItem>>(&c.result.content.value)) {
      for (auto& h : *hits) {
        mend_surrogates(h.url);
        mend(h.title);
        mend(h.page_age);
        mend(h.encrypted_content);
      }
    } else if (auto* page = std::get_if<protocol::WebFetchResult>(&c.result.content.value)) {
      mend_surrogates(page->url);
      mend(page->retrieved_at);
      mend(page->title);
      mend_surrogates(page->content);
    }
  }
  void operator()(StreamChunk::ReasoningSignature& c) const { mend_surrogates(c.signature); }
  void operator()(StreamChunk::ReasoningId& c) const { mend_surrogates(c.id); }
  void operator()(StreamChunk::ReasoningEncrypted& c) const { mend_surrogates(c.content); }
  void operator()(StreamChunk::ReasoningRedacted& c) const { mend_surrogates(c.data); }
  void operator()(StreamChunk::Citation& c) const {
    mend_surrogates(c.citation.url);
    mend(c.citation.title);
    mend(c.citation.cited_text);
    mend(c.citation.encrypted_index);
  }
  void operator()(StreamChunk::Usage&) const {}
  void operator()(StreamChunk::Finish&) const {}
  void operator()(StreamChunk::HealingNotice& c) const { mend_surrogates(c.message); }
};

}  // namespace

// Also true for a high and low half standing side by side in 3-byte forms, which mend_surrogates
// needs in order to join them. The search jumps from one ED byte to the next, so text without any
// costs one memchr.
bool has_lone_surrogate(std::string_view s) {
  for (const char* p = s.data(), *end = s.data() + s.size();;) {
    p = static_cast<const char*>(std::memchr(p, '\xED', static_cast<std::size_t>(end - p)));
    if (p == nullptr) return false;
    if (surrogate_at(s, static_cast<std::size_t>(p - s.data())) != 0) return true;
    ++p;
  }
}

void mend_surrogates(std::string& s) {
  if (!has_lone_surrogate(s)) return;
  std::string out;
  out.reserve(s.size() + 4);
  for (std::size_t i = 0; i < s.size();) {
    const unsigned u = surrogate_at(s, i);
    if (u == 0) {
      out.push_back(s[i++]);
      continue;
    }
    const unsigned next = surrogate_at(s, i + kFormSize);
    if (is_high(u) && is_low(next)) {
      // Six bytes become four here, and a lone half is replaced by three bytes for three, so the
      // result never outgrows the input.
      append_pair(out, u, next);
      i += 2 * kFormSize;
      continue;
    }
    out.append(kReplacementCharacter);
    i += kFormSize;
  }
  s = std::move(out);
}

void append_delta(std::string& text, std::string_view delta) {
  // Returning before the check below keeps a high half at the end of the text waiting for the next
  // real delta.
  if (delta.empty()) return;
  if (ends_with_high(text) && !starts_with_low(delta)) {
    text.resize(text.size() - kFormSize);
    text.append(kReplacementCharacter);
  }
  // A completed pair is left as two adjacent 3-byte forms; mending the whole text joins them.
  text.append(delta);
}

std::string DeltaJoiner::next(std::string delta) {
  // An empty delta comes back here even while a half is held, and the half stays held.
  if (passes(delta)) return delta;
  std::string out;
  if (!held_.empty()) {
    out = std::move(held_);
    held_.clear();
    if (!starts_with_low(delta)) {
      out = std::string(kReplacementCharacter);
    }
  }
  if (ends_with_high(delta)) {
    // Cut off only after the held half was dealt with: if one high half follows another, the first
    // goes out as U+FFFD and the second is held.
    held_.assign(delta, delta.size() - kFormSize, kFormSize);
    delta.resize(delta.size() - kFormSize);
  }
  out.append(delta);
  mend_surrogates(out);
  return out;
}

std::string DeltaJoiner::finish() {
  if (held_.empty()) return {};
  held_.clear();
  return std::string(kReplacementCharacter);
}

void ChunkMender::push(StreamChunk&& chunk) {
  if (auto* t = std::get_if<StreamChunk::Text>(&chunk.value)) {
    if (text_.passes(t->text)) {  // nearly every chunk of a stream
      sink_(std::move(chunk));
      return;
    }
    const bool was_empty = t->text.empty();
    t->text = text_.next(std::move(t->text));
    // A delta that was only a high half is now empty and is dropped; its character comes with a
    // later chunk.
    if (t->text.empty() && !was_empty) return;
  } else if (auto* r = std::get_if<StreamChunk::Reasoning>(&chunk.value)) {
    const bool was_empty = r->text.empty();
    r->text = reasoning_.next(std::move(r->text));
    if (r->text.empty() && !was_empty) return;
  } else {
    // The held halves must reach the sink before the Finish chunk. Other chunks leave them held,
    // so a pair may be split around a tool call.
    if (chunk.get_if<StreamChunk::Finish>() != nullptr) finish();
    std::visit(Mend{}, chunk.value);
  }
  sink_(std::move(chunk));
}

void ChunkMender::finish() {
  if (std::string t = text_.finish(); !t.empty()) sink_(StreamChunk::Text{std::move(t)});
  if (std::string r = reasoning_.finish(); !r.empty()) sink_(StreamChunk::Reasoning{std::move(r)});
}

}  // namespace brelm::llm
