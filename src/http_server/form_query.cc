/*
 * Turns a raw query string into a map of decoded fields in one left-to-right pass. Pairs are split
 * before decoding, so an escaped "&" or "=" stays inside its key or value. The first bad value or
 * repeated key ends the pass with an error and no partial map.
 */
#include "http_server/form_query.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/utf8.h"

namespace brelm::http_server {

namespace {

std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() &&
               base::hex_digit_value(text[i + 1]) >= 0 && base::hex_digit_value(text[i + 2]) >= 0) {
      // "%2F" gives 2 * 16 + 15 = 47, the byte "/".
      out.push_back(static_cast<char>(base::hex_digit_value(text[i + 1]) * 16 +
                                      base::hex_digit_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

base::Expected<FormFields> parse_form_query(std::string_view query,
                                            std::initializer_list<std::string_view> keys) {
  FormFields out;
  std::size_t start = 0;
  // An empty query or a trailing "&" leaves start == size(), which yields one empty pair, skipped
  // below.
  while (start <= query.size()) {
    const std::size_t amp = std::min(query.find('&', start), query.size());
    const std::string_view pair = query.substr(start, amp - start);
    start = amp + 1;
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    const std::string key = form_decode(pair.substr(0, eq));
    // Compared after decoding, so "p%61th" matches "path". Other keys drop out before their values
    // are decoded or checked.
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) continue;
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    if (!base::is_valid_utf8(value)) {
      return base::Fail(base::Error("invalid query: value of `" + key + "` is not UTF-8"));
    }
    if (!out.emplace(key, std::move(value)).second) {
      return base::Fail(base::Error("invalid query: duplicate field `" + key + "`"));
    }
  }
  return out;
}

}  // namespace brelm::http_server
