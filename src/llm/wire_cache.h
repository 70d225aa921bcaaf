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
#include <string>
#include <string_view>
#include <vector>

#include "http/client.h"
#include "json/writer.h"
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
    // The same array as pieces of a body, sharing the parts' texts.
    void append_pieces(http::BodyPieces& out) const;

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

}  // namespace brelm::llm
