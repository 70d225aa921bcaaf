/*
 * Turns the raw bytes a terminal sends into key, paste, focus and mouse events, however the reads
 * split them. Both feed and flush go through run, which asks parse_at for one step at a position
 * and applies it; the parse functions are const and only report what they found and how many bytes
 * it took. State carried between reads is an unfinished sequence in pending_, an open paste in
 * in_paste_ and paste_, and an overlong sequence being skipped in skipping_. An ESC that ends a
 * read may be the Esc key or the start of a sequence, so it waits for the next feed or for flush.
 */
#include "term/input_decoder.h"

#include <algorithm>
#include <array>
#include <optional>

#include "base/utf8.h"

namespace brelm::term {

namespace {

constexpr std::string_view kPasteEnd = "\x1b[201~";
constexpr unsigned kPasteStartParam = 200;
constexpr unsigned kPasteEndParam = 201;

unsigned char byte_at(std::string_view buf, std::size_t pos) {
  return static_cast<unsigned char>(buf[pos]);
}

// A character typed alone; terminals send capitals with Shift held.
Key typed(char32_t c) { return char_key(c, (c >= U'A' && c <= U'Z') ? kShift : kNoModifiers); }

// The key of one byte below 0x80 other than ESC.
Key byte_key(unsigned char b) {
  switch (b) {
    case 0x0D: return key(KeyCode::kEnter);
    case 0x0A: return char_key(U'j', kControl);
    case 0x09: return key(KeyCode::kTab);
    case 0x7F:
    case 0x08: return key(KeyCode::kBackspace);
    case 0x00: return char_key(U' ', kControl);
    default: break;
  }
  // 0x03 becomes 'a' + 3 - 1 = 'c', so Ctrl+C.
  if (b < 0x1B) return char_key(static_cast<char32_t>(U'a' + b - 1), kControl);
  if (b < 0x20) return char_key(static_cast<char32_t>(b + 0x40), kControl);  // \ ] ^ _
  return typed(b);
}

// Whether the bytes from `pos` to the end are the start of a well-formed
// UTF-8 character that the end of the buffer cut short.
bool cut_utf8(std::string_view buf, std::size_t pos) {
  const unsigned char lead = byte_at(buf, pos);
  std::size_t need = 0;
  // Bounds of the second byte only. The leads E0, ED, F0 and F4 narrow them to shut out overlong
  // forms, surrogates and values above U+10FFFF.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return false;
  }
  const std::size_t have = buf.size() - pos;
  // With `need` bytes present nothing was cut; the decoder can judge the character, valid or not.
  if (have >= need) return false;
  for (std::size_t i = 1; i < have; ++i) {
    const unsigned char c = byte_at(buf, pos + i);
    // A bad byte means that waiting cannot complete the character, so it is decoded at once
    // instead of being held back. E6 97 at the end counts as cut (need 3, have 2), E6 41 does not.
    if (c < (i == 1 ? lo : 0x80) || c > (i == 1 ? hi : 0xBF)) return false;
  }
  return true;
}

// The numeric fields of a parameter string ("1;5", "" or "200"); a field
// may carry sub-parameters after ':', which are ignored. None for
// anything but digits, ';' and ':'.
std::optional<std::vector<std::optional<unsigned>>> numeric_fields(std::string_view params) {
  // The outer optional tells a malformed string, the inner one an empty field. "" gives no fields,
  // ";" gives two empty ones, and "1:3;5" gives 1 and 5.
  std::vector<std::optional<unsigned>> fields;
  if (params.empty()) return fields;
  std::optional<unsigned> current;
  bool in_sub = false;
  for (const char c : params) {
    if (c == ';') {
      fields.push_back(current);
      current.reset();
      in_sub = false;
    } else if (c == ':') {
      in_sub = true;
    } else if (c >= '0' && c <= '9') {
      if (in_sub) continue;
      const unsigned v = current.value_or(0);
      // Tested before the multiplication, so a value never exceeds 100000 * 10 + 9 = 1000009 and
      // cannot overflow.
      if (v > 100000) return std::nullopt;
      current = v * 10 + static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
  }
  fields.push_back(current);
  return fields;
}

// xterm's modifier parameter: 1 + the modifier bits.
Modifiers modifier_bits(std::optional<unsigned> param) {
  // Zero is caught here because the unsigned subtraction below would wrap and set all four bits.
  if (!param || *param < 1) return kNoModifiers;
  // 5 gives 4, Control; 6 gives 5, Control with Shift. Bits above kMeta are dropped.
  return static_cast<Modifiers>((*param - 1) & 0x0F);
}

// The final bytes that CSI and SS3 sequences share for cursor keys: ESC [ A and ESC O A are both
// Up.
std::optional<KeyCode> letter_key(char final) {
  switch (final) {
    case 'A': return KeyCode::kUp;
    case 'B': return KeyCode::kDown;
    case 'C': return KeyCode::kRight;
    case 'D': return KeyCode::kLeft;
    case 'H': return KeyCode::kHome;
    case 'F': return KeyCode::kEnd;
    default: return std::nullopt;
  }
}

// F1 to F4 by final byte, for both CSI and SS3: 'R' gives 'R' - 'P' + 1 = 3.
std::optional<uint8_t> pf_key(char final) {
  if (final >= 'P' && final <= 'S') return static_cast<uint8_t>(final - 'P' + 1);
  return std::nullopt;
}

// The key of "CSI n ~".
std::optional<Key> tilde_key(unsigned n) {
  switch (n) {
    case 1:
    case 7: return key(KeyCode::kHome);
    case 4:
    case 8: return key(KeyCode::kEnd);
    case 2: return key(KeyCode::kInsert);
    case 3: return key(KeyCode::kDelete);
    case 5: return key(KeyCode::kPageUp);
    case 6: return key(KeyCode::kPageDown);
    default: break;
  }
  // F1-F12: 11-15, 17-21, 23, 24.
  static constexpr std::array<unsigned, 12> kFunctionCodes = {11, 12, 13, 14, 15, 17,
                                                              18, 19, 20, 21, 23, 24};
  // The codes have gaps at 16 and 22, so the number comes from the position in the table: 17 is at
  // index 5, F6.
  for (std::size_t i = 0; i < kFunctionCodes.size(); ++i) {
    if (kFunctionCodes[i] == n) {
      return Key{KeyCode::kFunction, 0, static_cast<uint8_t>(i + 1), kNoModifiers, KeyKind::kPress};
    }
  }
  return std::nullopt;
}

// The key of a character code with modifiers, as CSI 27;m;c~ and
// CSI c;m u report it; none for a code that names no key.
std::optional<Key> coded_key(unsigned code, Modifiers mods) {
  switch (code) {
    case 13: return key(KeyCode::kEnter, mods);
    case 9: return key(KeyCode::kTab, mods);
    case 27: return key(KeyCode::kEsc, mods);
    case 8:
    case 127: return key(KeyCode::kBackspace, mods);
    default: break;
  }
  // Control codes, surrogates and values past the end of Unicode are no characters to type.
  if (code < 0x20 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) || (code >= 0x7F && code < 0xA0)) {
    return std::nullopt;
  }
  // Not typed(): the sequence states its own modifiers, so no Shift is inferred for a capital.
  return char_key(static_cast<char32_t>(code), mods);
}

Key function_key(uint8_t n, Modifiers mods) {
  return Key{KeyCode::kFunction, 0, n, mods, KeyKind::kPress};
}

}  // namespace

// `final` says that no more bytes are coming. Every kNeedMore here and in the functions it calls
// is returned only when `final` is false, so a final run always gets through its buffer.
InputDecoder::Parsed InputDecoder::parse_at(std::string_view buf, std::size_t pos,
                                            bool final) const {
  const unsigned char b = byte_at(buf, pos);
  if (b == 0x1B) {
    if (pos + 1 == buf.size()) {
      if (!final) return {Step::kNeedMore, 0, {}};
      return {Step::kEvent, 1, key(KeyCode::kEsc)};
    }
    const unsigned char next = byte_at(buf, pos + 1);
    if (next == '[') return parse_csi(buf, pos, final);
    if (next == 'O') return parse_ss3(buf, pos, final);
    // Only the first ESC is taken; the second is parsed again, as it may start a sequence of its
    // own.
    if (next == 0x1B) return {Step::kEvent, 1, key(KeyCode::kEsc)};
    if (next < 0x80) {
      // ESC before a byte is how Alt arrives: ESC 0x0D is Alt+Enter, and ESC 'A' is Alt+Shift+A
      // because byte_key already sets Shift.
      Key k = byte_key(next);
      k.modifiers |= kAlt;
      return {Step::kEvent, 2, k};
    }
    if (!final && cut_utf8(buf, pos + 1)) return {Step::kNeedMore, 0, {}};
    const base::Utf8Step step = base::utf8_decode_at(buf, pos + 1);
    Key k = typed(step.scalar);
    k.modifiers |= kAlt;
    return {Step::kEvent, 1 + step.length, k};
  }
  if (b < 0x80) return {Step::kEvent, 1, byte_key(b)};
  if (!final && cut_utf8(buf, pos)) return {Step::kNeedMore, 0, {}};
  const base::Utf8Step step = base::utf8_decode_at(buf, pos);
  return {Step::kEvent, step.length, typed(step.scalar)};
}

InputDecoder::Parsed InputDecoder::parse_csi(std::string_view buf, std::size_t pos,
                                             bool final) const {
  const std::size_t start = pos + 2;  // after ESC [
  if (start == buf.size()) {
    if (!final) return {Step::kNeedMore, 0, {}};
    // ESC [ with nothing after it is what Alt+[ sends.
    return {Step::kEvent, 2, char_key(U'[', kAlt)};
  }
  // X10 mouse: CSI M and three raw bytes.
  if (buf[start] == 'M') {
    if (buf.size() < start + 4) {
      if (!final) return {Step::kNeedMore, 0, {}};
      // The raw bytes that did arrive go with the sequence, or they would come out as typed
      // characters.
      return {Step::kDropped, buf.size() - pos, {}};
    }
    const unsigned cb = byte_at(buf, start + 1);
    const unsigned cx = byte_at(buf, start + 2);
    const unsigned cy = byte_at(buf, start + 3);
    // Each byte is sent with 32 added, so a column byte of 33 is column 1. Low button bits of 3
    // mean a release, which does not tell the button.
    const unsigned button = cb >= 32 ? cb - 32 : 0;
    Mouse m{button, cx >= 32 ? cx - 32 : 0, cy >= 32 ? cy - 32 : 0, (button & 3) == 3};
    return {Step::kEvent, start + 4 - pos, m};
  }
  // A sequence counts as overlong once it holds kMaxSequence bytes with no
  // final byte, wherever the reads happened to end: the rest is skipped the
  // same way whether it came in this read or a later one.
  std::size_t j = start;
  while (j < buf.size() && j - pos < kMaxSequence && byte_at(buf, j) >= 0x30 && byte_at(buf, j) <= 0x3F) ++j;
  // Bytes 0x30 to 0x3F are parameters, 0x20 to 0x2F intermediates; if the second scan moves past
  // this point, the sequence had intermediates.
  const std::size_t params_end = j;
  while (j < buf.size() && j - pos < kMaxSequence && byte_at(buf, j) >= 0x20 && byte_at(buf, j) <= 0x2F) ++j;
  if (j - pos >= kMaxSequence) return {Step::kOverlong, j - pos, {}};
  if (j == buf.size()) {
    if (!final) return {Step::kNeedMore, 0, {}};
    return {Step::kDropped, j - pos, {}};
  }
  const unsigned char fin = byte_at(buf, j);
  // The length leaves out the offending byte, which is parsed afresh: in ESC [ 1 ESC the last ESC
  // can still begin a new key.
  if (fin < 0x40 || fin > 0x7E) return {Step::kDropped, j - pos, {}};  // malformed
  const std::size_t length = j + 1 - pos;
  const Parsed dropped{Step::kDropped, length, {}};
  if (length > kMaxSequence || params_end != j) return dropped;  // overlong, intermediates

  std::string_view params = buf.substr(start, params_end - start);
  // The '<' is cut off first because numeric_fields refuses it. Other marks such as '?' make it
  // return none, and the sequence is dropped below.
  if (!params.empty() && params.front() == '<') {  // SGR mouse
    if (fin != 'M' && fin != 'm') return dropped;
    auto fields = numeric_fields(params.substr(1));
    if (!fields || fields->size() != 3 || !(*fields)[0] || !(*fields)[1] || !(*fields)[2]) {
      return dropped;
    }
    return {Step::kEvent, length, Mouse{*(*fields)[0], *(*fields)[1], *(*fields)[2], fin == 'm'}};
  }
  auto fields = numeric_fields(params);
  if (!fields) return dropped;
  // A key told by its code: xterm's modifyOtherKeys (CSI 27;m;c~) and the
  // form other terminals use (CSI c;m u), such as Shift+Enter.
  if (fin == '~' && fields->size() == 3 && (*fields)[0] == 27u && (*fields)[2]) {
    std::optional<Key> k = coded_key(*(*fields)[2], modifier_bits((*fields)[1]));
    return k ? Parsed{Step::kEvent, length, *k} : dropped;
  }
  // CSI 13;2u is Shift+Enter; without a second field there are no modifiers.
  if (fin == 'u' && !fields->empty() && fields->size() <= 2 && (*fields)[0]) {
    std::optional<Key> k =
        coded_key(*(*fields)[0], fields->size() == 2 ? modifier_bits((*fields)[1]) : kNoModifiers);
    return k ? Parsed{Step::kEvent, length, *k} : dropped;
  }
  if (fields->size() > 2) return dropped;
  // The first field; 0 when absent (no key is numbered 0).
  const unsigned first = fields->empty() ? 0 : (*fields)[0].value_or(0);
  // As in CSI 1;5A, Ctrl+Up. A plain CSI A has no fields and so no modifiers.
  const Modifiers mods = fields->size() == 2 ? modifier_bits((*fields)[1]) : kNoModifiers;

  if (fin == '~') {
    if (first == kPasteStartParam && fields->size() == 1) {
      return {Step::kPasteStart, length, {}};
    }
    if (first == kPasteEndParam) return dropped;  // an end without a start
    std::optional<Key> k = tilde_key(first);
    if (!k) return dropped;
    k->modifiers = mods;
    return {Step::kEvent, length, *k};
  }
  if (auto code = letter_key(static_cast<char>(fin))) {
    return {Step::kEvent, length, key(*code, mods)};
  }
  if (auto n = pf_key(static_cast<char>(fin))) {
    return {Step::kEvent, length, function_key(*n, mods)};
  }
  // The sequence itself means Shift+Tab, so Shift is set even when no modifier field says so.
  if (fin == 'Z') return {Step::kEvent, length, key(KeyCode::kBackTab, mods | kShift)};
  if ((fin == 'I' || fin == 'O') && fields->empty()) {
    return {Step::kEvent, length, Focus{fin == 'I'}};
  }
  return dropped;
}

InputDecoder::Parsed InputDecoder::parse_ss3(std::string_view buf, std::size_t pos,
                                             bool final) const {
  std::size_t j = pos + 2;  // after ESC O
  if (j == buf.size()) {
    if (!final) return {Step::kNeedMore, 0, {}};
    // ESC O with nothing after it is what Alt+Shift+O sends.
    return {Step::kEvent, 2, char_key(U'O', kAlt | kShift)};
  }
  // Some terminals put a modifier digit before the final byte.
  std::optional<unsigned> modifier;
  while (j < buf.size() && byte_at(buf, j) >= '0' && byte_at(buf, j) <= '9' &&
         j - pos < kMaxSequence) {
    // ESC O 5 P gives modifier 5, so Ctrl+F1.
    modifier = modifier.value_or(0) * 10 + static_cast<unsigned>(buf[j] - '0');
    ++j;
  }
  // Overlong at the same byte however the reads were cut, as in a CSI.
  if (j - pos >= kMaxSequence) return {Step::kOverlong, j - pos, {}};
  if (j == buf.size()) {
    if (!final) return {Step::kNeedMore, 0, {}};
    return {Step::kDropped, j - pos, {}};
  }
  const char fin = buf[j];
  const std::size_t length = j + 1 - pos;
  const Modifiers mods = modifier_bits(modifier);
  if (auto code = letter_key(fin)) return {Step::kEvent, length, key(*code, mods)};
  if (auto n = pf_key(fin)) return {Step::kEvent, length, function_key(*n, mods)};
  return {Step::kDropped, length, {}};
}

std::size_t InputDecoder::feed_paste(std::string_view bytes, std::vector<Event>& out) {
  // Bytes already in paste_ have been searched, except that a marker may straddle the reads. Going
  // back five bytes, one less than the marker, finds it without scanning the whole paste again.
  const std::size_t before = paste_.size();
  // The end marker may have begun in an earlier read.
  const std::size_t from = before >= kPasteEnd.size() - 1 ? before - (kPasteEnd.size() - 1) : 0;
  paste_.append(bytes);
  const std::size_t end = paste_.find(kPasteEnd, from);
  if (end == std::string::npos) {
    // Past the bound only the marker's possible start is kept.
    if (paste_.size() > kMaxPaste + 4096) {
      // Leaves the first kMaxPaste bytes and the last five. The next search starts exactly at
      // those five, so text before the gap cannot join them into a false marker.
      paste_.erase(kMaxPaste, paste_.size() - kMaxPaste - (kPasteEnd.size() - 1));
    }
    return bytes.size();
  }
  // Counts only bytes of this read. With 10 bytes held and the marker at 8, 8 + 6 - 10 = 4 are
  // taken, and run parses what follows as input.
  const std::size_t taken = end + kPasteEnd.size() - before;
  out.push_back(Paste{base::utf8_lossy(std::string_view(paste_).substr(0, std::min(end, kMaxPaste)))});
  in_paste_ = false;
  // The swap releases the memory of a large paste, which clear() would normally keep.
  std::string().swap(paste_);
  return taken;
}

std::size_t InputDecoder::skip_sequence(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const unsigned char c = byte_at(bytes, i);
    if (c >= 0x20 && c <= 0x3F) continue;
    skipping_ = false;
    // A final byte belongs to the skipped sequence; another byte, such as ESC, is left to be
    // parsed. The result may then be 0, but run still advances because skipping_ is now off.
    return (c >= 0x40 && c <= 0x7E) ? i + 1 : i;
  }
  return bytes.size();
}

void InputDecoder::run(std::string_view buf, bool final, std::vector<Event>& out) {
  std::size_t pos = 0;
  while (pos < buf.size()) {
    // Both modes are tested before parse_at on each turn, since a step can switch one on in the
    // middle of a buffer. pending_ is therefore only filled while both are off.
    if (in_paste_) {
      pos += feed_paste(buf.substr(pos), out);
      continue;
    }
    if (skipping_) {
      pos += skip_sequence(buf.substr(pos));
      continue;
    }
    Parsed p = parse_at(buf, pos, final);
    if (p.step == Step::kNeedMore) {
      // `buf` must not view pending_ here; feed and flush move it into a local string first.
      pending_.assign(buf.substr(pos));
      return;
    }
    if (p.step == Step::kEvent) out.push_back(std::move(p.event));
    if (p.step == Step::kPasteStart) in_paste_ = true;
    if (p.step == Step::kOverlong) skipping_ = true;
    pos += p.length;
  }
}

void InputDecoder::feed(std::string_view bytes, std::vector<Event>& out) {
  if (pending_.empty()) {
    run(bytes, false, out);
    return;
  }
  std::string joined = std::move(pending_);
  // A moved-from string has an unspecified value, and run may return without assigning pending_.
  pending_.clear();
  joined.append(bytes);
  run(joined, false, out);
}

void InputDecoder::flush(std::vector<Event>& out) {
  // An open paste is held in paste_, not here, so flush does not end it.
  if (pending_.empty()) return;
  std::string rest = std::move(pending_);
  pending_.clear();
  run(rest, true, out);
}

}  // namespace brelm::term
