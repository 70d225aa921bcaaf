/*
 * Maps a charset label to an encoding name and decodes bytes in that encoding to UTF-8.
 * encoding_for_label searches kLabels, and the name it yields selects the branch in
 * decode_to_utf8: UTF-8, UTF-16, windows-1252 and two special encodings have their own branches,
 * the rest goes to an ICU converter opened for that call. Bad input is not reported to the caller;
 * it shows up as U+FFFD, and if ICU itself fails the bytes are read as lossy UTF-8. Nothing is
 * carried from one call to the next, so a body must be passed whole: a character split over two
 * calls would be damaged.
 */
#include "web_tools/charset.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "base/utf8.h"

namespace brelm::web_tools {

namespace {

// Both texts inline, so that the table holds no pointers: it stays in
// read-only data instead of being relocated at every start of the program.
struct Label {
  // The sizes fit the longest entries plus the closing NUL: cseucpkdfmtjapanese has 19 characters,
  // x-user-defined has 14. A row that is too long does not compile, so grow the array when adding
  // one.
  char label_text[20];
  char encoding_text[15];

  // The view is built from a char pointer and so stops at the first NUL, leaving out the padding.
  // For rows of kLabels it stays valid for the whole run of the program.
  constexpr std::string_view label() const { return label_text; }
  constexpr std::string_view encoding() const { return encoding_text; }
};

// Every label of the WHATWG Encoding standard, sorted by label for binary
// search.
constexpr Label kLabels[] = {
    {"866", "IBM866"},
    {"ansi_x3.4-1968", "windows-1252"},
    {"arabic", "ISO-8859-6"},
    {"ascii", "windows-1252"},
    {"asmo-708", "ISO-8859-6"},
    {"big5", "Big5"},
    {"big5-hkscs", "Big5"},
    {"chinese", "GBK"},
    {"cn-big5", "Big5"},
    {"cp1250", "windows-1250"},
    {"cp1251", "windows-1251"},
    {"cp1252", "windows-1252"},
    {"cp1253", "windows-1253"},
    {"cp1254", "windows-1254"},
    {"cp1255", "windows-1255"},
    {"cp1256", "windows-1256"},
    {"cp1257", "windows-1257"},
    {"cp1258", "windows-1258"},
    {"cp819", "windows-1252"},
    {"cp866", "IBM866"},
    {"csbig5", "Big5"},
    {"cseuckr", "EUC-KR"},
    {"cseucpkdfmtjapanese", "EUC-JP"},
    {"csgb2312", "GBK"},
    {"csibm866", "IBM866"},
    {"csiso2022jp", "ISO-2022-JP"},
    {"csiso2022kr", "replacement"},
    {"csiso58gb231280", "GBK"},
    {"csiso88596e", "ISO-8859-6"},
    {"csiso88596i", "ISO-8859-6"},
    {"csiso88598e", "ISO-8859-8"},
    {"csiso88598i", "ISO-8859-8-I"},
    {"csisolatin1", "windows-1252"},
    {"csisolatin2", "ISO-8859-2"},
    {"csisolatin3", "ISO-8859-3"},
    {"csisolatin4", "ISO-8859-4"},
    {"csisolatin5", "windows-1254"},
    {"csisolatin6", "ISO-8859-10"},
    {"csisolatin9", "ISO-8859-15"},
    {"csisolatinarabic", "ISO-8859-6"},
    {"csisolatincyrillic", "ISO-8859-5"},
    {"csisolatingreek", "ISO-8859-7"},
    {"csisolatinhebrew", "ISO-8859-8"},
    {"cskoi8r", "KOI8-R"},
    {"csksc56011987", "EUC-KR"},
    {"csmacintosh", "macintosh"},
    {"csshiftjis", "Shift_JIS"},
    {"csunicode", "UTF-16LE"},
    {"cyrillic", "ISO-8859-5"},
    {"dos-874", "windows-874"},
    {"ecma-114", "ISO-8859-6"},
    {"ecma-118", "ISO-8859-7"},
    {"elot_928", "ISO-8859-7"},
    {"euc-jp", "EUC-JP"},
    {"euc-kr", "EUC-KR"},
    {"gb18030", "gb18030"},
    {"gb2312", "GBK"},
    {"gb_2312", "GBK"},
    {"gb_2312-80", "GBK"},
    {"gbk", "GBK"},
    {"greek", "ISO-8859-7"},
    {"greek8", "ISO-8859-7"},
    {"hebrew", "ISO-8859-8"},
    {"hz-gb-2312", "replacement"},
    {"ibm819", "windows-1252"},
    {"ibm866", "IBM866"},
    {"iso-10646-ucs-2", "UTF-16LE"},
    {"iso-2022-cn", "replacement"},
    {"iso-2022-cn-ext", "replacement"},
    {"iso-2022-jp", "ISO-2022-JP"},
    {"iso-2022-kr", "replacement"},
    {"iso-8859-1", "windows-1252"},
    {"iso-8859-10", "ISO-8859-10"},
    {"iso-8859-11", "windows-874"},
    {"iso-8859-13", "ISO-8859-13"},
    {"iso-8859-14", "ISO-8859-14"},
    {"iso-8859-15", "ISO-8859-15"},
    {"iso-8859-16", "ISO-8859-16"},
    {"iso-8859-2", "ISO-8859-2"},
    {"iso-8859-3", "ISO-8859-3"},
    {"iso-8859-4", "ISO-8859-4"},
    {"iso-8859-5", "ISO-8859-5"},
    {"iso-8859-6", "ISO-8859-6"},
    {"iso-8859-6-e", "ISO-8859-6"},
    {"iso-8859-6-i", "ISO-8859-6"},
    {"iso-8859-7", "ISO-8859-7"},
    {"iso-8859-8", "ISO-8859-8"},
    {"iso-8859-8-e", "ISO-8859-8"},
    {"iso-8859-8-i", "ISO-8859-8-I"},
    {"iso-8859-9", "windows-1254"},
    {"iso-ir-100", "windows-1252"},
    {"iso-ir-101", "ISO-8859-2"},
    {"iso-ir-109", "ISO-8859-3"},
    {"iso-ir-110", "ISO-8859-4"},
    {"iso-ir-126", "ISO-8859-7"},
    {"iso-ir-127", "ISO-8859-6"},
    {"iso-ir-138", "ISO-8859-8"},
    {"iso-ir-144", "ISO-8859-5"},
    {"iso-ir-148", "windows-1254"},
    {"iso-ir-149", "EUC-KR"},
    {"iso-ir-157", "ISO-8859-10"},
    {"iso-ir-58", "GBK"},
    {"iso8859-1", "windows-1252"},
    {"iso8859-10", "ISO-8859-10"},
    {"iso8859-11", "windows-874"},
    {"iso8859-13", "ISO-8859-13"},
    {"iso8859-14", "ISO-8859-14"},
    {"iso8859-15", "ISO-8859-15"},
    {"iso8859-2", "ISO-8859-2"},
    {"iso8859-3", "ISO-8859-3"},
    {"iso8859-4", "ISO-8859-4"},
    {"iso8859-5", "ISO-8859-5"},
    {"iso8859-6", "ISO-8859-6"},
    {"iso8859-7", "ISO-8859-7"},
    {"iso8859-8", "ISO-8859-8"},
    {"iso8859-9", "windows-1254"},
    {"iso88591", "windows-1252"},
    {"iso885910", "ISO-8859-10"},
    {"iso885911", "windows-874"},
    {"iso885913", "ISO-8859-13"},
    {"iso885914", "ISO-8859-14"},
    {"iso885915", "ISO-8859-15"},
    {"iso88592", "ISO-8859-2"},
    {"iso88593", "ISO-8859-3"},
    {"iso88594", "ISO-8859-4"},
    {"iso88595", "ISO-8859-5"},
    {"iso88596", "ISO-8859-6"},
    {"iso88597", "ISO-8859-7"},
    {"iso88598", "ISO-8859-8"},
    {"iso88599", "windows-1254"},
    {"iso_8859-1", "windows-1252"},
    {"iso_8859-15", "ISO-8859-15"},
    {"iso_8859-1:1987", "windows-1252"},
    {"iso_8859-2", "ISO-8859-2"},
    {"iso_8859-2:1987", "ISO-8859-2"},
    {"iso_8859-3", "ISO-8859-3"},
    {"iso_8859-3:1988", "ISO-8859-3"},
    {"iso_8859-4", "ISO-8859-4"},
    {"iso_8859-4:1988", "ISO-8859-4"},
    {"iso_8859-5", "ISO-8859-5"},
    {"iso_8859-5:1988", "ISO-8859-5"},
    {"iso_8859-6", "ISO-8859-6"},
    {"iso_8859-6:1987", "ISO-8859-6"},
    {"iso_8859-7", "ISO-8859-7"},
    {"iso_8859-7:1987", "ISO-8859-7"},
    {"iso_8859-8", "ISO-8859-8"},
    {"iso_8859-8:1988", "ISO-8859-8"},
    {"iso_8859-9", "windows-1254"},
    {"iso_8859-9:1989", "windows-1254"},
    {"koi", "KOI8-R"},
    {"koi8", "KOI8-R"},
    {"koi8-r", "KOI8-R"},
    {"koi8-ru", "KOI8-U"},
    {"koi8-u", "KOI8-U"},
    {"koi8_r", "KOI8-R"},
    {"korean", "EUC-KR"},
    {"ks_c_5601-1987", "EUC-KR"},
    {"ks_c_5601-1989", "EUC-KR"},
    {"ksc5601", "EUC-KR"},
    {"ksc_5601", "EUC-KR"},
    {"l1", "windows-1252"},
    {"l2", "ISO-8859-2"},
    {"l3", "ISO-8859-3"},
    {"l4", "ISO-8859-4"},
    {"l5", "windows-1254"},
    {"l6", "ISO-8859-10"},
    {"l9", "ISO-8859-15"},
    {"latin1", "windows-1252"},
    {"latin2", "ISO-8859-2"},
    {"latin3", "ISO-8859-3"},
    {"latin4", "ISO-8859-4"},
    {"latin5", "windows-1254"},
    {"latin6", "ISO-8859-10"},
    {"logical", "ISO-8859-8-I"},
    {"mac", "macintosh"},
    {"macintosh", "macintosh"},
    {"ms932", "Shift_JIS"},
    {"ms_kanji", "Shift_JIS"},
    {"replacement", "replacement"},
    {"shift-jis", "Shift_JIS"},
    {"shift_jis", "Shift_JIS"},
    {"sjis", "Shift_JIS"},
    {"sun_eu_greek", "ISO-8859-7"},
    {"tis-620", "windows-874"},
    {"ucs-2", "UTF-16LE"},
    {"unicode", "UTF-16LE"},
    {"unicode-1-1-utf-8", "UTF-8"},
    {"unicode11utf8", "UTF-8"},
    {"unicode20utf8", "UTF-8"},
    {"unicodefeff", "UTF-16LE"},
    {"unicodefffe", "UTF-16BE"},
    {"us-ascii", "windows-1252"},
    {"utf-16", "UTF-16LE"},
    {"utf-16be", "UTF-16BE"},
    {"utf-16le", "UTF-16LE"},
    {"utf-8", "UTF-8"},
    {"utf8", "UTF-8"},
    {"visual", "ISO-8859-8"},
    {"windows-1250", "windows-1250"},
    {"windows-1251", "windows-1251"},
    {"windows-1252", "windows-1252"},
    {"windows-1253", "windows-1253"},
    {"windows-1254", "windows-1254"},
    {"windows-1255", "windows-1255"},
    {"windows-1256", "windows-1256"},
    {"windows-1257", "windows-1257"},
    {"windows-1258", "windows-1258"},
    {"windows-31j", "Shift_JIS"},
    {"windows-874", "windows-874"},
    {"windows-949", "EUC-KR"},
    {"x-cp1250", "windows-1250"},
    {"x-cp1251", "windows-1251"},
    {"x-cp1252", "windows-1252"},
    {"x-cp1253", "windows-1253"},
    {"x-cp1254", "windows-1254"},
    {"x-cp1255", "windows-1255"},
    {"x-cp1256", "windows-1256"},
    {"x-cp1257", "windows-1257"},
    {"x-cp1258", "windows-1258"},
    {"x-euc-jp", "EUC-JP"},
    {"x-gbk", "GBK"},
    {"x-mac-cyrillic", "x-mac-cyrillic"},
    {"x-mac-roman", "macintosh"},
    {"x-mac-ukrainian", "x-mac-cyrillic"},
    {"x-sjis", "Shift_JIS"},
    {"x-unicode20utf8", "UTF-8"},
    {"x-user-defined", "x-user-defined"},
    {"x-x-big5", "Big5"},
};

// The ICU converter behind each WHATWG encoding whose ICU name differs.
std::string_view icu_name(std::string_view encoding) {
  // The two names share one byte mapping; they differ in whether right-to-left text is stored in
  // logical or visual order, which decoding does not touch.
  if (encoding == "ISO-8859-8-I") return "ISO-8859-8";
  // The web's EUC-KR includes the extra Hangul syllables of windows-949, which a strict EUC-KR
  // converter would reject.
  if (encoding == "EUC-KR") return "windows-949";
  // Likewise windows-31j covers the vendor extension characters that web pages labelled Shift_JIS
  // use.
  if (encoding == "Shift_JIS") return "windows-31j";
  if (encoding == "Big5") return "Big5-HKSCS";
  if (encoding == "macintosh") return "macos-0_2-10.2";
  if (encoding == "x-mac-cyrillic") return "macos-7_3-10.2";
  // Names such as KOI8-R, GBK or ISO-8859-2 go to ICU unchanged.
  return encoding;
}

// Written out instead of std::isspace, which depends on the locale, accepts vertical tab as well
// and is undefined for negative char values.
bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Decodes in two passes, bytes to UTF-16 by ICU and UTF-16 to UTF-8 here, because ICU converts
// through UTF-16.
std::string decode_with_icu(std::string_view bytes, std::string_view encoding) {
  UErrorCode status = U_ZERO_ERROR;
  // ucnv_open needs a NUL-terminated name, which a string_view does not promise.
  std::string name(icu_name(encoding));
  UConverter* conv = ucnv_open(name.c_str(), &status);
  // U_FAILURE is false for ICU warnings, such as one about an ambiguous alias, so those do not
  // trigger the fallback.
  if (U_FAILURE(status) || conv == nullptr) return base::utf8_lossy(bytes);
  // Closes the converter on each return below, the failure path included.
  std::unique_ptr<UConverter, void (*)(UConverter*)> owned(conv, ucnv_close);
  // Unmappable or malformed input becomes U+FFFD (ICU's default substitutes
  // U+001A for some legacy encodings).
  ucnv_setToUCallBack(conv, UCNV_TO_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr, &status);
  // The buffer is sized once, at two UTF-16 units per input byte plus 16, and there is no loop to
  // grow it. ICU does not write past dst_end; it reports an overflow as a failure, which takes the
  // fallback below.
  std::u16string utf16(bytes.size() * 2 + 16, u'\0');
  const char* src = bytes.data();
  const char* src_end = bytes.data() + bytes.size();
  UChar* dst = reinterpret_cast<UChar*>(utf16.data());
  UChar* dst_end = dst + utf16.size();
  // ICU functions return at once when handed a failed status, so an error left by setting the
  // callback would otherwise suppress the conversion.
  status = U_ZERO_ERROR;
  // The `true` is the flush flag: this is all the input, so a multi-byte sequence cut off at the
  // end is treated as malformed instead of being held back for a next call.
  ucnv_toUnicode(conv, &dst, dst_end, &src, src_end, nullptr, true, &status);
  if (U_FAILURE(status)) return base::utf8_lossy(bytes);
  // ICU has moved dst past the last unit written, so its distance from the start is the real
  // length; without the cut the unused tail would come out as NUL characters.
  utf16.resize(static_cast<std::size_t>(dst - reinterpret_cast<UChar*>(utf16.data())));
  std::string out;
  out.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    char32_t c = utf16[i];
    // Characters above U+FFFF arrive as two units and must be joined first, since UTF-8 encodes
    // the code point and not its halves.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
        utf16[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      // The low half is used up here; without this step it would be seen again as a lone
      // surrogate.
      ++i;
    } else if (c == 0x1A && encoding != "UTF-16LE" && encoding != "UTF-16BE") {
      // ICU's substitution character for single-byte converters.
      c = 0xFFFD;
    }
    base::append_utf8(out, c);  // a lone surrogate appends U+FFFD
  }
  return out;
}

// Expects the byte order mark to be gone already: decode_to_utf8 strips it, and one left in would
// be decoded as an ordinary character.
std::string decode_utf16(std::string_view bytes, bool big_endian) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  auto unit_at = [&](std::size_t at) -> char32_t {
    // char may be signed, and a byte such as 0xD8 would then widen to a negative value and spoil
    // the unit.
    auto b0 = static_cast<unsigned char>(bytes[at]);
    auto b1 = static_cast<unsigned char>(bytes[at + 1]);
    // The bytes 3D D8 give 0xD83D in little-endian order and 0x3DD8 in big-endian order.
    return big_endian ? (char32_t(b0) << 8 | b1) : (char32_t(b1) << 8 | b0);
  };
  // Needs two bytes left for each unit; a single leftover byte ends the loop and is dealt with
  // after it.
  while (i + 1 < bytes.size()) {
    char32_t u = unit_at(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < bytes.size()) {
        char32_t lo = unit_at(i);
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          i += 2;
          // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          base::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
          continue;
        }
      }
      // The unit after an unpaired high surrogate has not been consumed, so D800 0041 yields
      // U+FFFD and then A.
      base::append_utf8(out, 0xFFFD);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      // A valid low surrogate is consumed together with its high half above, so one met here has
      // no partner.
      base::append_utf8(out, 0xFFFD);
    } else {
      base::append_utf8(out, u);
    }
  }
  if (i < bytes.size()) base::append_utf8(out, 0xFFFD);  // an odd last byte
  return out;
}

}  // namespace

std::optional<Encoding> encoding_for_label(std::string_view label) {
  while (!label.empty() && is_ascii_space(label.front())) label.remove_prefix(1);
  while (!label.empty() && is_ascii_space(label.back())) label.remove_suffix(1);
  std::string lower(label);
  // Folds only A to Z, the range in which the table's labels are lower-case; other bytes stay as
  // they are and simply find no match.
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Compares by byte value, so a new row must be placed in byte order ('-' before digits, digits
  // before '_') or the search may miss it and its neighbours.
  auto it = std::lower_bound(std::begin(kLabels), std::end(kLabels), lower,
                             [](const Label& l, const std::string& v) { return l.label() < v; });
  // lower_bound yields the first label not below the key, not necessarily an equal one: utf-7
  // lands on utf-8 and an empty label on 866, and both give nullopt. The end test must come first,
  // as there is no row to read there.
  if (it == std::end(kLabels) || it->label() != lower) return std::nullopt;
  return Encoding{it->encoding()};
}

std::string decode_to_utf8(std::string_view bytes, Encoding encoding) {
  std::string_view enc = encoding.name;
  // Drops at most one mark, and only that of the chosen encoding; it never switches the encoding.
  // Input shorter than the mark just compares unequal.
  auto drop_bom = [&](std::string_view bom) {
    if (bytes.substr(0, bom.size()) == bom) bytes.remove_prefix(bom.size());
  };
  if (enc == "UTF-8") {
    drop_bom("\xEF\xBB\xBF");
    return base::utf8_lossy(bytes);
  }
  if (enc == "UTF-16LE") {
    drop_bom("\xFF\xFE");
    return decode_utf16(bytes, false);
  }
  if (enc == "UTF-16BE") {
    drop_bom("\xFE\xFF");
    return decode_utf16(bytes, true);
  }
  // The bytes are deliberately not decoded: any non-empty body becomes a single U+FFFD, written
  // here as its three UTF-8 bytes.
  if (enc == "replacement") return bytes.empty() ? std::string() : std::string("\xEF\xBF\xBD");
  if (enc == "x-user-defined") {
    std::string out;
    out.reserve(bytes.size());
    // ASCII stays as it is and the upper half moves to the private use area, 0x80 to U+F780 and
    // 0xFF to U+F7FF, so each byte value can be recovered from the text.
    for (unsigned char b : bytes) base::append_utf8(out, b < 0x80 ? char32_t(b) : 0xF780 + b - 0x80);
    return out;
  }
  if (enc == "windows-1252") {
    // The common case of legacy pages; a table beats a converter round trip.
    static constexpr char16_t kHigh[32] = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char b : bytes) {
      // Only 0x80 to 0x9F differ from Latin-1 and need the table: 0x80 becomes U+20AC, while 0xE9
      // is U+00E9 directly. The range test also keeps the index within the 32 entries.
      base::append_utf8(out, b >= 0x80 && b < 0xA0 ? char32_t(kHigh[b - 0x80]) : char32_t(b));
    }
    return out;
  }
  // Reached by all remaining names; one that ICU does not know ends in the lossy UTF-8 fallback.
  return decode_with_icu(bytes, enc);
}

}  // namespace brelm::web_tools
