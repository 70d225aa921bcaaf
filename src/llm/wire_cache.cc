/*
 * Keeps the wire text of messages and tools between calls and assembles request bodies from shared
 * pieces. A call compares the message list with the last one, translates from the first difference
 * on, and strings the parts together as a JSON array by pointing at their texts. Requests without
 * a cache take the same path with parts made for that call. PieceBuilder makes the pieces of one
 * message, and object_pieces those of the surrounding object.
 */
#include "llm/wire_cache.h"

#include <algorithm>
#include <utility>

#include "base/json_string.h"

namespace brelm::llm {

namespace {

std::size_t part_size(const http::BodyPieces& part) {
  std::size_t n = 0;
  for (const http::BodyPiece& p : part) n += p.size;
  return n;
}

}  // namespace

std::string joined_text(const http::BodyPieces& pieces) {
  std::string out;
  out.reserve(part_size(pieces));
  for (const http::BodyPiece& p : pieces) {
    if (!p.text) continue;
    if (!p.json_string) {
      out += *p.text;
      continue;
    }
    std::string quoted;
    base::append_json_string(quoted, *p.text);
    // The first and last characters are the quotes, which belong to the neighbouring pieces: a"b
    // is quoted as "a\"b" and goes out as a\"b.
    out.append(quoted, 1, quoted.size() - 2);
  }
  return out;
}

WireCache::Parts WireCache::parts(std::string_view form, const protocol::MessageList& messages,
                                  const Translate& translate) {
  // Held while `translate` runs and then handed to the returned Parts, so `translate` must not
  // call this cache: the mutex is not recursive.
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
  // With five messages seen and seven given, the first five equal, kept is 5 and two are
  // translated. If the third differs, kept is 2 and five are translated, even those that equal
  // their old ones. A shorter list just drops the tail.
  parts_.resize(kept);
  for (std::size_t i = kept; i < messages.size(); ++i) parts_.push_back(translate(messages[i]));
  // parts_[i] now belongs to seen_[i] again, which the next comparison relies on.
  seen_ = messages;
  return Parts(std::move(lock), parts_);
}

std::size_t WireCache::Parts::size() const {
  std::size_t size = 2;
  // Counts a comma for every part, even the last and the empty ones: sizes 10, 0 and 20 give 35
  // for an array of 33.
  for (const http::BodyPieces& part : *parts_) size += part_size(part) + 1;
  return size;
}

void WireCache::Parts::write(json::Writer& w) const {
  w.begin_array();
  for (const http::BodyPieces& part : *parts_) {
    // A message that adds nothing is skipped, as even an empty raw write would count as an element
    // and bring a comma.
    if (part_size(part) != 0) w.write_raw(joined_text(part));
  }
  w.end_array();
}

void WireCache::Parts::append_pieces(http::BodyPieces& out, std::size_t replaced,
                                     const http::BodyPieces* replacement,
                                     const http::BodyPieces* lead) const {
  append_array_pieces(*parts_, out, replaced, replacement, lead);
}

void append_array_pieces(std::span<const http::BodyPieces> parts, http::BodyPieces& out,
                         std::size_t replaced, const http::BodyPieces* replacement,
                         const http::BodyPieces* lead) {
  // One of each separator for the process: a piece is shared, not copied.
  static const http::BodyPiece open = http::BodyPiece::plain(std::make_shared<const std::string>("["));
  static const http::BodyPiece comma = http::BodyPiece::plain(std::make_shared<const std::string>(","));
  static const http::BodyPiece close = http::BodyPiece::plain(std::make_shared<const std::string>("]"));
  out.push_back(open);
  bool first = true;
  if (lead != nullptr && part_size(*lead) != 0) {
    out.insert(out.end(), lead->begin(), lead->end());
    first = false;
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // `replaced` counts messages only, not the lead. The default kNone matches no index, and an
    // empty replacement leaves the message out.
    const http::BodyPieces& part = i == replaced && replacement != nullptr ? *replacement : parts[i];
    if (part_size(part) == 0) continue;
    // Commas go before an element, never after, so empty parts leave no stray one: a lead x and
    // parts a, nothing, b give [x,a,b].
    if (!first) out.push_back(comma);
    first = false;
    out.insert(out.end(), part.begin(), part.end());
  }
  out.push_back(close);
}

std::shared_ptr<const std::string> tools_text(const LlmRequest& request, std::string_view form,
                                              const WireCache::WriteTools& write) {
  if (request.tools.empty()) return nullptr;
  if (request.wire_cache) return request.wire_cache->tools_text(form, request.tools, write);
  return std::make_shared<const std::string>(write(request.tools.specs()));
}

void append_conversation_pieces(const LlmRequest& request, std::string_view form,
                                const WireCache::Translate& translate, http::BodyPieces& out,
                                std::size_t replaced, const http::BodyPieces* replacement,
                                const http::BodyPieces* lead) {
  if (request.wire_cache) {
    // The temporary Parts keeps the cache locked until this statement ends. The pieces in `out`
    // share ownership of their texts and outlive later changes to the cache; the replacement never
    // enters it.
    request.wire_cache->parts(form, request.messages, translate)
        .append_pieces(out, replaced, replacement, lead);
    return;
  }
  std::vector<http::BodyPieces> parts;
  parts.reserve(request.messages.size());
  for (const protocol::Message& m : request.messages) parts.push_back(translate(m));
  append_array_pieces(parts, out, replaced, replacement, lead);
}

void PieceBuilder::flush() {
  if (pending_.empty()) return;
  // Often kept for the rest of the conversation: only its size is.
  pending_.shrink_to_fit();
  out_.push_back(http::BodyPiece::plain(std::make_shared<const std::string>(std::move(pending_))));
  // A moved-from string has no specified content, so it is emptied before more text is written to
  // it.
  pending_.clear();
}

void PieceBuilder::share_escaped(std::shared_ptr<const std::string> text) {
  // Text written so far must go out first to keep the order. The quotes around the shared text are
  // the caller's to write.
  flush();
  out_.push_back(http::BodyPiece::escaped(std::move(text)));
}

http::BodyPieces PieceBuilder::finish() {
  flush();
  return std::exchange(out_, {});
}

// A body of a, b and c with b apart gives {"a":1,"b": then b's own pieces, then ,"c":2}. The
// functions run in the body's order, and one whose key is not in `body` is never called.
http::BodyPieces object_pieces(const json::Object& body, std::span<const ApartMember> apart) {
  http::BodyPieces pieces;
  std::string out;
  json::Writer w(out);
  w.begin_object();
  for (const auto& [key, value] : body) {
    w.key(key);
    const auto it = std::find_if(apart.begin(), apart.end(), [&name = key](const ApartMember& a) { return a.key == name; });
    if (it == apart.end()) {
      w.write_value(value);
      continue;
    }
    // What the writer holds goes out as a piece; the value written apart
    // then stands as written (the commas after it are the writer's).
    if (!out.empty()) pieces.push_back(http::BodyPiece::plain(std::make_shared<const std::string>(std::move(out))));
    out.clear();
    // Tells the writer that the key has its value, so that it puts a comma before the next key.
    w.write_raw("");
    it->write(pieces);
  }
  w.end_object();
  pieces.push_back(http::BodyPiece::plain(std::make_shared<const std::string>(std::move(out))));
  return pieces;
}

std::shared_ptr<const std::string> WireCache::tools_text(std::string_view form,
                                                         const protocol::ToolList& tools,
                                                         const WriteTools& write) {
  std::lock_guard lock(mu_);
  if (tools_form_ != form || tools_ != tools) {
    // Replaces the pointer, not the string, so bodies that still share the old text keep it. If
    // `write` throws, the old text, tools and form all stay.
    tools_text_ = std::make_shared<const std::string>(write(tools.specs()));
    tools_ = tools;
    tools_form_ = std::string(form);
  }
  return tools_text_;
}

}  // namespace brelm::llm
