#include "config/masking.h"

#include <array>

namespace brelm::config {

void mask_found_string(std::string& message) {
  static constexpr std::array<std::string_view, 2> kPrefixes = {
      "invalid type: string \"", "invalid value: string \""};
  for (std::string_view prefix : kPrefixes) {
    if (message.compare(0, prefix.size(), prefix) != 0) continue;
    // The found text is escaped: a quote inside it is preceded by a
    // backslash, so the first bare quote closes it.
    size_t i = prefix.size();
    while (i < message.size() && message[i] != '"') i += message[i] == '\\' ? 2 : 1;
    if (i >= message.size()) return;
    message.replace(prefix.size(), i - prefix.size(), kSecretMask);
    return;
  }
}

}  // namespace brelm::config
