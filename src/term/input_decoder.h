// InputDecoder: the bytes a terminal in raw mode sends, turned into input
// events. Pure: it reads nothing and keeps only the bytes of a sequence
// that a later read may complete, so the same bytes give the same events
// however they are cut into reads.
//
// Keys:
//   CR             Enter (raw mode: Enter sends CR)
//   LF             Ctrl+J (the composer's newline)
//   HT             Tab
//   DEL, BS        Backspace
//   NUL            Ctrl+Space; other C0 bytes Ctrl and their letter
//                  (0x03 Ctrl+c, 0x1C..0x1F Ctrl+\ ] ^ _)
//   printable      the character; A-Z come with Shift, as terminals
//                  report capitals
//   UTF-8          one character; a character cut by the end of a read
//                  waits for its rest; invalid bytes give U+FFFD, one per
//                  maximal invalid subsequence
//   ESC ESC        Esc, then the second ESC starts afresh
//   ESC key        that key with Alt
//   ESC alone      at the end of what was read, waits: the next read
//                  decides, or flush() makes it Esc
//   CSI / SS3      arrows, Home and End (CSI H/F, SS3 H/F, CSI 1~/4~,
//                  CSI 7~/8~), Insert, Delete, Page Up/Down, F1-F12,
//                  Back-Tab (CSI Z, with Shift), each with xterm's
//                  modifier parameter (CSI 1;5A is Ctrl+Up)
//   CSI 27;m;c~ / CSI c;m u   the key of character code c with the
//                  modifiers m (xterm's modifyOtherKeys and the CSI u
//                  form): 13 Enter (Shift+Enter), 9 Tab, 27 Esc, 127 and
//                  8 Backspace, other codes that character
//   CSI 200~ .. CSI 201~   one paste, across reads
//   CSI I / CSI O  focus gained / lost
//   CSI M b x y, CSI < b;x;y M/m   mouse reports (X10, SGR)
// Any other sequence (an unknown final byte, a malformed or overlong
// sequence) is dropped whole. Events are presses only.
//
// Bounds: a control sequence longer than kMaxSequence bytes is dropped
// (the rest of it skipped); a paste keeps its first kMaxPaste bytes.
//
// Not thread-safe: one decoder per input source.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "term/event.h"

namespace brelm::term {

class InputDecoder {
 public:
  static constexpr std::size_t kMaxSequence = 64;
  static constexpr std::size_t kMaxPaste = std::size_t{16} << 20;

  // Decodes `bytes`, appending each complete event to `out`.
  void feed(std::string_view bytes, std::vector<Event>& out);
  // Ends the wait for more bytes (called after a quiet spell): a lone ESC
  // becomes Esc, ESC [ Alt+[, ESC O Alt+Shift+O, a cut UTF-8 character
  // U+FFFD, any other unfinished sequence is dropped. An open paste keeps
  // waiting for its end marker.
  void flush(std::vector<Event>& out);

  // True when bytes wait for a later read or flush().
  bool pending() const { return !pending_.empty() || in_paste_; }

 private:
  enum class Step : uint8_t {
    kEvent,       // `event` decoded
    kDropped,     // bytes of an unknown or malformed sequence
    kNeedMore,    // a later read may complete the sequence
    kPasteStart,  // the paste start marker
    kOverlong,    // the start of a sequence past kMaxSequence
  };
  struct Parsed {
    Step step;
    std::size_t length;  // bytes consumed (all steps but kNeedMore)
    Event event;
  };

  // Decodes `buf` from its start; `final` (flush) resolves what would
  // otherwise wait for more bytes.
  void run(std::string_view buf, bool final, std::vector<Event>& out);
  // One event (or step) at `pos`.
  Parsed parse_at(std::string_view buf, std::size_t pos, bool final) const;
  Parsed parse_csi(std::string_view buf, std::size_t pos, bool final) const;
  Parsed parse_ss3(std::string_view buf, std::size_t pos, bool final) const;
  // Paste bytes; returns how many of `bytes` were taken (all of them
  // unless the end marker was found).
  std::size_t feed_paste(std::string_view bytes, std::vector<Event>& out);
  // Skips the rest of an overlong control sequence; returns bytes taken.
  std::size_t skip_sequence(std::string_view bytes);

  std::string pending_;   // the start of an unfinished sequence
  bool in_paste_ = false;
  std::string paste_;     // raw bytes since the start marker
  bool skipping_ = false; // inside an overlong control sequence
};

}  // namespace brelm::term
