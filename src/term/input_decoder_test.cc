/*
 * Feeds terminal byte strings to InputDecoder and compares the events with literal ones. One table
 * drives two tests: the first decodes each row in a single read, the second repeats it cut into
 * smaller reads, so a new row is checked both ways. The remaining tests keep one decoder across
 * several reads to check what the table cannot show: when bytes wait, what flush() settles and how
 * a paste is bounded.
 */
#include "term/input_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brelm::term {
namespace {

using Events = std::vector<Event>;

// A fresh decoder per call, so an unfinished sequence or open paste in one row cannot leak into
// the next.
Events decode(std::string_view bytes, bool flush = true) {
  InputDecoder d;
  Events out;
  d.feed(bytes, out);
  if (flush) d.flush(out);
  return out;
}

Key fn(uint8_t n, Modifiers m = kNoModifiers) {
  return Key{KeyCode::kFunction, 0, n, m, KeyKind::kPress};
}

struct DecodeCase {
  std::string_view name;
  // An owning string, since some rows are concatenated at run time and a view of those would
  // dangle. A row holding a NUL byte must pass its length, as the C0 row does with 6, or the text
  // would end at the NUL.
  std::string bytes;
  // The events after a final flush(), so a row that ends mid-sequence lists what the flush makes
  // of it.
  Events want;
};

// Every row also holds when its bytes arrive cut at any boundary.
const std::vector<DecodeCase>& decode_cases() {
  // The modifier parameter is 1 plus a bit set of Shift 1, Alt 2 and Ctrl 4: in CSI 1;6H, 6 - 1 =
  // 5 gives Ctrl+Shift. X10 mouse bytes are offset by 32, so space, ! and " read as 0, 1 and 2.
  // The row of keys told by code has seven sequences but five events, because codes 1 and 0 yield
  // nothing. The overlong rows pass kMaxSequence (64) before their final byte; the one with % has
  // 96 bytes ahead of it.
  static const std::vector<DecodeCase> cases = {
      {"printable and capital", "aZ ", {char_key(U'a'), char_key(U'Z', kShift), char_key(U' ')}},
      {"CR is Enter, LF Ctrl+J, HT Tab", "\r\n\t",
       {key(KeyCode::kEnter), char_key(U'j', kControl), key(KeyCode::kTab)}},
      {"DEL and BS are Backspace", "\x7f\x08", {key(KeyCode::kBackspace), key(KeyCode::kBackspace)}},
      {"C0 bytes are Ctrl and a letter", std::string("\x03\x04\x0f\x00\x1c\x1f", 6),
       {char_key(U'c', kControl), char_key(U'd', kControl), char_key(U'o', kControl),
        char_key(U' ', kControl), char_key(U'\\', kControl), char_key(U'_', kControl)}},
      {"UTF-8", "h\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80",
       {char_key(U'h'), char_key(U'\u00e9'), char_key(U'\u65e5'), char_key(U'\U0001F600')}},
      {"invalid bytes, one U+FFFD per maximal subpart", "\xff" "a\xe6\x97" "b\xc0\x80",
       {char_key(U'\uFFFD'), char_key(U'a'), char_key(U'\uFFFD'), char_key(U'b'),
        char_key(U'\uFFFD'), char_key(U'\uFFFD')}},
      {"lone ESC at the end is Esc after flush", "\x1b", {key(KeyCode::kEsc)}},
      {"ESC ESC is two Escs", "\x1b\x1b", {key(KeyCode::kEsc), key(KeyCode::kEsc)}},
      {"ESC ESC then an arrow", "\x1b\x1b[A", {key(KeyCode::kEsc), key(KeyCode::kUp)}},
      {"ESC and a key is Alt", "\x1bx\x1bX\x1b\r\x1b\x7f\x1b\xc3\xa9",
       {char_key(U'x', kAlt), char_key(U'X', kAlt | kShift), key(KeyCode::kEnter, kAlt),
        key(KeyCode::kBackspace, kAlt), char_key(U'\u00e9', kAlt)}},
      {"ESC [ and ESC O alone are Alt keys after flush", "\x1b[", {char_key(U'[', kAlt)}},
      {"ESC O alone", "\x1bO", {char_key(U'O', kAlt | kShift)}},
      {"CSI arrows", "\x1b[A\x1b[B\x1b[C\x1b[D",
       {key(KeyCode::kUp), key(KeyCode::kDown), key(KeyCode::kRight), key(KeyCode::kLeft)}},
      {"SS3 arrows", "\x1bOA\x1bOD", {key(KeyCode::kUp), key(KeyCode::kLeft)}},
      {"Home and End, all four forms", "\x1b[H\x1b[F\x1bOH\x1bOF\x1b[1~\x1b[4~\x1b[7~\x1b[8~",
       {key(KeyCode::kHome), key(KeyCode::kEnd), key(KeyCode::kHome), key(KeyCode::kEnd),
        key(KeyCode::kHome), key(KeyCode::kEnd), key(KeyCode::kHome), key(KeyCode::kEnd)}},
      {"Insert, Delete, Page Up and Down", "\x1b[2~\x1b[3~\x1b[5~\x1b[6~",
       {key(KeyCode::kInsert), key(KeyCode::kDelete), key(KeyCode::kPageUp),
        key(KeyCode::kPageDown)}},
      {"F1-F4 by SS3 and CSI", "\x1bOP\x1bOS\x1b[11~\x1b[1;2P",
       {fn(1), fn(4), fn(1), fn(1, kShift)}},
      {"F5-F12", "\x1b[15~\x1b[17~\x1b[21~\x1b[23~\x1b[24~",
       {fn(5), fn(6), fn(10), fn(11), fn(12)}},
      {"Back-Tab", "\x1b[Z", {key(KeyCode::kBackTab, kShift)}},
      {"xterm modifiers", "\x1b[1;5A\x1b[1;3D\x1b[3;5~\x1b[1;6H\x1bO5C",
       {key(KeyCode::kUp, kControl), key(KeyCode::kLeft, kAlt), key(KeyCode::kDelete, kControl),
        key(KeyCode::kHome, kControl | kShift), key(KeyCode::kRight, kControl)}},
      {"keys told by their code: Shift+Enter, Ctrl+Shift+a, Alt+Tab, plain Esc",
       "\x1b[27;2;13~\x1b[13;2u\x1b[97;6u\x1b[27;3;9~\x1b[27u\x1b[27;2;1~\x1b[0;2u",
       {key(KeyCode::kEnter, kShift), key(KeyCode::kEnter, kShift), char_key(U'a', kControl | kShift),
        key(KeyCode::kTab, kAlt), key(KeyCode::kEsc)}},
      {"bracketed paste, with ESC and CR inside", "a\x1b[200~x\x1b\r\ny\x1b[201~b",
       {char_key(U'a'), Paste{"x\x1b\r\ny"}, char_key(U'b')}},
      {"paste with invalid bytes", "\x1b[200~\xff\xe6\x97\x1b[201~", {Paste{"\uFFFD\uFFFD"}}},
      {"empty paste", "\x1b[200~\x1b[201~", {Paste{""}}},
      {"focus and mouse reports", "\x1b[I\x1b[O\x1b[<0;12;5M\x1b[<0;12;5m\x1b[M !\"",
       {Focus{true}, Focus{false}, Mouse{0, 12, 5, false}, Mouse{0, 12, 5, true},
        Mouse{0, 1, 2, false}}},
      {"unknown sequences dropped whole", "\x1b[99~q\x1b[1;2;3;4A\x1b[?25hr\x1b[ Xs\x1bOzt\x1b[201~u",
       {char_key(U'q'), char_key(U'r'), char_key(U's'), char_key(U't'), char_key(U'u')}},
      {"a control byte inside a CSI ends it", "\x1b[1\x03", {char_key(U'c', kControl)}},
      {"overlong sequence skipped to its end",
       "\x1b[" + std::string(100, '1') + "Ax", {char_key(U'x')}},
      // Past the length limit, parameter and intermediate bytes in any order
      // are part of the skipped sequence, however the reads were cut.
      {"overlong sequence with an intermediate inside",
       "\x1b[" + std::string(94, '0') + "%00001Ax", {char_key(U'x')}},
      {"overlong SS3 modifier skipped to its end", "\x1bO" + std::string(80, '0') + "Cx", {char_key(U'x')}},
  };
  return cases;
}

TEST(InputDecoderTest, DecodesEachForm) {
  for (const DecodeCase& c : decode_cases()) {
    EXPECT_EQ(decode(c.bytes), c.want) << c.name;
  }
}

// The same bytes cut into two reads at every position, and fed one byte
// at a time, give the same events: nothing waits for a flush that a
// later read completes.
TEST(InputDecoderTest, SplitReadsGiveTheSameEvents) {
  for (const DecodeCase& c : decode_cases()) {
    // Runs from 0 to the full size, so an empty first or second read is tried too. For ESC [ A,
    // cut 1 must not give Esc and cut 2 must not give Alt+[.
    for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut) {
      InputDecoder d;
      Events out;
      d.feed(std::string_view(c.bytes).substr(0, cut), out);
      d.feed(std::string_view(c.bytes).substr(cut), out);
      d.flush(out);
      EXPECT_EQ(out, c.want) << c.name << " cut at " << cut;
    }
    InputDecoder d;
    Events out;
    // Each view points at the loop's own copy of the byte, gone by the next feed, so the decoder
    // has to copy whatever it keeps waiting.
    for (const char b : c.bytes) d.feed(std::string_view(&b, 1), out);
    d.flush(out);
    EXPECT_EQ(out, c.want) << c.name << " byte by byte";
  }
}

TEST(InputDecoderTest, WaitsOnlyForWhatALaterReadCanComplete) {
  InputDecoder d;
  Events out;
  d.feed("\x1b", out);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(d.pending());
  d.feed("[", out);
  d.feed("B", out);  // the read that completes the arrow
  EXPECT_EQ(out, Events{key(KeyCode::kDown)});
  // No flush() has run yet, so the arrow came from the reads alone and left nothing behind.
  EXPECT_FALSE(d.pending());

  out.clear();
  // Two bytes of a three-byte character; they make one U+FFFD, not two.
  d.feed("\xe6\x97", out);  // a character cut short waits
  EXPECT_TRUE(out.empty());
  d.flush(out);  // and is U+FFFD once the input is quiet
  EXPECT_EQ(out, Events{char_key(U'\uFFFD')});

  out.clear();
  d.feed("\x1b[200~half", out);
  d.flush(out);  // an open paste outlives a quiet spell
  EXPECT_TRUE(out.empty());
  // Ends with four of the end marker's six bytes. They must be held back, not added to the text,
  // until the next read completes the marker.
  d.feed(" done\x1b[20", out);
  d.feed("1~", out);
  EXPECT_EQ(out, Events{Paste{"half done"}});
}

TEST(InputDecoderTest, PasteKeepsItsBoundAndStillFindsItsEnd) {
  InputDecoder d;
  Events out;
  d.feed("\x1b[200~", out);
  const std::string chunk(1 << 20, 'p');
  // Sends 18 chunks of 1 MiB, 2 MiB more than the paste may keep.
  for (std::size_t sent = 0; sent < InputDecoder::kMaxPaste + (2 << 20); sent += chunk.size()) {
    d.feed(chunk, out);
  }
  // The end marker arrives when the paste is already full, so bytes past the bound must still be
  // searched for it. The k shows that ordinary decoding resumes afterwards.
  d.feed("\x1b[201~k", out);
  // Stops the test here on a wrong count, as the lines below index both events.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(std::get<Paste>(out[0]).text.size(), InputDecoder::kMaxPaste);
  EXPECT_EQ(out[1], Event{char_key(U'k')});
}

}  // namespace
}  // namespace brelm::term
