// WireCache: the wire text of a conversation's messages, kept between the
// model calls of one conversation. Each step of a turn sends the
// conversation of the step before with a few messages more; an adapter
// that keeps its messages' text here translates and writes only those.
//
// The text of a message is reused while the message is the one seen at
// its place in the last call: the same object of a shared block (whose
// messages never change while a list holds the block) or an equal one.
// From the first message that differs (a compaction, a rewind, a pruned
// result) everything is translated again, so the text is always what a
// fresh translation of the whole list would give.
//
// The offered tools are kept the same way, whole: a turn offers the same
// ones at every step.
//
// Thread-safety: calls are serialised inside; one conversation's calls
// normally come one at a time anyway.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.h"
#include "json/writer.h"
#include "llm/request.h"
#include "protocol/message_list.h"
#include "protocol/tool_spec.h"

namespace brelm::llm {

class WireCache {
 public:
  // What one message adds to the body's message array: its elements,
  // comma-separated, or nothing, as body pieces: written text, and the
  // message's own large texts (tool outputs) as escaped pieces that share
  // them with the conversation instead of holding a copy.
  using Translate = std::function<http::BodyPieces(const protocol::Message&)>;

  // The parts of `messages` made current: each message's part from
  // `translate` unless kept from the last call of the same `form` (the
  // wire format and whatever else changes a message's text). A request
  // body takes the kept parts themselves as its pieces (append_pieces), so
  // the conversation's text is not copied for it. The cache stays locked
  // while the returned value lives: call nothing else of it then.
  class Parts {
   public:
    // Room for the JSON array `write` gives: its bytes or a few more.
    std::size_t size() const;
    // Writes the messages as one JSON array ("[...]").
    void write(json::Writer& w) const;
    // The same array as pieces of a body, sharing the parts' texts; the
    // part of message `replaced`, if given, is `replacement` instead (a
    // message whose text in this one call differs from the kept one);
    // `lead`, if given, is the array's first element (a message this one
    // call puts before the conversation).
    void append_pieces(http::BodyPieces& out, std::size_t replaced = kNone,
                       const http::BodyPieces* replacement = nullptr,
                       const http::BodyPieces* lead = nullptr) const;
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

   private:
    friend class WireCache;
    Parts(std::unique_lock<std::mutex> lock, const std::vector<http::BodyPieces>& parts)
        : lock_(std::move(lock)), parts_(&parts) {}
    std::unique_lock<std::mutex> lock_;
    const std::vector<http::BodyPieces>* parts_;
  };
  Parts parts(std::string_view form, const protocol::MessageList& messages,
              const Translate& translate);

  // The text `write` gives for `tools`, kept while the calls of `form`
  // offer the same tools (compared by value; at once when the list is the
  // one of the last call).
  using WriteTools = std::function<std::string(const std::vector<protocol::ToolSpec>&)>;
  std::shared_ptr<const std::string> tools_text(std::string_view form, const protocol::ToolList& tools,
                                                const WriteTools& write);

 private:
  std::mutex mu_;
  std::string form_;                 // guarded by mu_
  protocol::MessageList seen_;       // guarded by mu_: the last call's messages
  std::vector<http::BodyPieces> parts_;  // guarded by mu_: the part of each of them
  std::string tools_form_;                  // guarded by mu_
  protocol::ToolList tools_;                // guarded by mu_: the last call's tools
  std::shared_ptr<const std::string> tools_text_;  // guarded by mu_: and their text
};

// The text of body pieces, joined and written out.
std::string joined_text(const http::BodyPieces& pieces);

// Appends `parts` (one message's elements each, comma-separated, or
// nothing) as one JSON array's pieces, sharing their texts; the part at
// `replaced` is `*replacement` instead when one is given, and `*lead`
// comes first when one is given.
void append_array_pieces(std::span<const http::BodyPieces> parts, http::BodyPieces& out,
                         std::size_t replaced = WireCache::Parts::kNone,
                         const http::BodyPieces* replacement = nullptr,
                         const http::BodyPieces* lead = nullptr);

// Builds one message's pieces: text written into text() and, between
// writes, large texts shared as escaped pieces (share_escaped) rather than
// copied.
class PieceBuilder {
 public:
  // The text written since the last shared piece; append to it.
  std::string& text() { return pending_; }
  // The content of a JSON string, escaped as it is sent, after the text
  // written so far.
  void share_escaped(std::shared_ptr<const std::string> text);
  // The pieces; the builder is left empty.
  http::BodyPieces finish();

 private:
  void flush();
  std::string pending_;
  http::BodyPieces out_;
};

// The text of `request`'s tools as `write` gives it, kept in the request's
// wire cache under `form` when it has one; null when it offers none.
std::shared_ptr<const std::string> tools_text(const LlmRequest& request, std::string_view form,
                                              const WireCache::WriteTools& write);

// Appends `request`'s conversation as one JSON array's pieces: each
// message's part from `translate`, taken from and kept in the request's
// wire cache under `form` when it has one; the part of message `replaced`,
// if given, is `*replacement` for this call alone, and `*lead`, if given,
// comes before the conversation's first message.
void append_conversation_pieces(const LlmRequest& request, std::string_view form,
                                const WireCache::Translate& translate, http::BodyPieces& out,
                                std::size_t replaced = WireCache::Parts::kNone,
                                const http::BodyPieces* replacement = nullptr,
                                const http::BodyPieces* lead = nullptr);

// A member of a body written apart from its tree (object_pieces): its
// value's pieces are appended by `write`.
struct ApartMember {
  std::string_view key;
  std::function<void(http::BodyPieces&)> write;
};

// The compact JSON text of `body` (members in key order, as the writer
// writes a tree) as body pieces; the value of each member named in `apart`
// stands in `body` only to hold its place and is written by its function.
http::BodyPieces object_pieces(const json::Object& body, std::span<const ApartMember> apart);

}  // namespace brelm::llm
