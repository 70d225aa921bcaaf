#include "json/repeated_key.h"

#include <algorithm>
#include <set>
#include <vector>

#include "json/tokenizer.h"

namespace brelm::json {

std::optional<RepeatedKey> first_repeated_key(std::string_view text) {
  // The names met so far in each open container (none for an array): a
  // small object is searched in place, a large one through a set.
  struct Open {
    std::vector<std::string> names;
    std::set<std::string, std::less<>> many;
  };
  constexpr std::size_t kLinear = 16;
  std::vector<Open> open;
  Tokenizer t(text);
  for (;;) {
    switch (t.next()) {
      case Token::kBeginObject:
      case Token::kBeginArray:
        open.emplace_back();
        continue;
      case Token::kEndObject:
      case Token::kEndArray:
        open.pop_back();
        continue;
      case Token::kKey: {
        Open& o = open.back();
        const std::string_view name = t.string();
        bool seen;
        if (o.names.size() < kLinear) {
          seen = std::find(o.names.begin(), o.names.end(), name) != o.names.end();
          if (!seen) o.names.emplace_back(name);
          if (o.names.size() == kLinear) o.many.insert(o.names.begin(), o.names.end());
        } else {
          seen = !o.many.emplace(name).second;
        }
        if (seen) {
          return RepeatedKey{std::string(name), t.error_here("duplicate field `" + std::string(name) + "`")};
        }
        continue;
      }
      case Token::kEnd:
      case Token::kError:
        return std::nullopt;
      default:
        continue;
    }
  }
}

}  // namespace brelm::json
