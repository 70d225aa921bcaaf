// Lone UTF-16 surrogates in model providers' stream events.
//
// Servers written in JavaScript cut a reply by UTF-16 length, so one event's
// string may end in the high half of a surrogate pair ("\ud83d") and the
// next one start with the low half ("\ude00"). Stream events are therefore
// read with json::TokenizerOptions::lenient_surrogates, which keeps a lone
// half in its 3-byte generalised UTF-8 form (ED A0..BF xx). The pieces here
// turn those forms back into text before anything leaves the wire layer;
// nothing else in the system ever sees them.
//
// Each channel of split text (answer text, reasoning, the arguments of one
// tool call) joins a high half that ends one delta with a low half that
// starts the channel's next delta. A held high half that the next delta
// does not complete, one still held when the stream ends, and every other
// lone half become U+FFFD. An empty delta is no delta here: some wire forms
// drop empty deltas and others pass them on, and a pair must read the same
// in all of them.
#pragma once

#include <string>
#include <string_view>

#include "json/tokenizer.h"
#include "llm/adapter.h"
#include "llm/stream.h"

namespace brelm::llm {

// How provider stream events are read as JSON.
inline constexpr json::TokenizerOptions kStreamEventJson{.lenient_surrogates = true};

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// True when `s` holds a lone surrogate in generalised UTF-8 form.
bool has_lone_surrogate(std::string_view s);

// Joins each high half directly followed by a low half into the character
// they encode and turns every other lone half into U+FFFD. Valid UTF-8 in
// gives valid UTF-8 out, untouched.
void mend_surrogates(std::string& s);

// Appends one delta of a split channel to `text` (the channel's text so far,
// as used by the tool-call accumulator): a high half that ends `text` joins
// a low half that starts `delta`, or becomes U+FFFD. Mend the whole text
// once it is complete.
void append_delta(std::string& text, std::string_view delta);

// One channel of text deltas handed on as they come.
class DeltaJoiner {
 public:
  // The delta as it may be handed on now: a held high half is joined with
  // a low half at its start (or turned into U+FFFD first), a high half at
  // its end is held back, and it is otherwise mended. May return the empty
  // text for a delta that held its only character back.
  std::string next(std::string delta);
  // U+FFFD when a high half is still held (and no longer held), else "".
  std::string finish();
  // True when next(delta) would return `delta` unchanged.
  bool passes(std::string_view delta) const {
    return delta.empty() || (held_.empty() && !has_lone_surrogate(delta));
  }

 private:
  std::string held_;  // the generalised form of a high half, or empty
};

// Stands between an adapter's event readers and the caller's sink for one
// call: text and reasoning deltas go through their joiners, a Finish chunk
// first hands on what they hold, and every string of other chunks is
// mended. One per call and task.
class ChunkMender {
 public:
  explicit ChunkMender(const ChunkSink& sink) : sink_(sink) {}
  void push(StreamChunk&& chunk);
  // The end of the stream (success or failure): hands on a held half as
  // U+FFFD.
  void finish();

 private:
  const ChunkSink& sink_;
  DeltaJoiner text_;
  DeltaJoiner reasoning_;
};

}  // namespace brelm::llm
