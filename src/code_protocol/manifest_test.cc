#include "code_protocol/manifest.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace brelm::code_protocol {
namespace {

using Kind = ManifestError::Kind;

TEST(ValidateManifest, ChecksEachEntryInOrderAndStopsAtTheFirstFault) {
  struct Case {
    std::vector<ManifestEntry> manifest;
    std::optional<std::string_view> error;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{{"$", "a"}, {"_", "b"}, {"a1", "c"}, {"$_aZ9", "d"}, {"Constructor", "e"}, {"Prototype", "f"},
        {"toString", "g"}, {"class", "h"}, {"await", "i"}},
       std::nullopt},
      // The same tool under two identifiers; names differing in case.
      {{{"read", "read_file"}, {"Read", "read_file"}}, std::nullopt},
      {{{"1a", "t"}}, "invalid identifier `1a`"},
      {{{"a-b", "t"}}, "invalid identifier `a-b`"},
      {{{"a b", "t"}}, "invalid identifier `a b`"},
      {{{"caf\xc3\xa9", "t"}}, "invalid identifier `caf\xc3\xa9`"},
      {{{"", "t"}}, "invalid identifier ``"},
      {{{"constructor", "t"}}, "forbidden identifier `constructor`"},
      {{{"__proto__", "t"}}, "forbidden identifier `__proto__`"},
      // Syntax and forbidden names come before the tool.
      {{{"prototype", ""}}, "forbidden identifier `prototype`"},
      {{{"read", ""}}, "empty tool name for `read`"},
      // A tool of white space is a name.
      {{{"read", " "}}, std::nullopt},
      {{{"read", "a"}, {"read", "b"}}, "duplicate identifier `read`"},
      // The second entry's fault is found before the third's duplicate.
      {{{"a", "t"}, {"b-", "t"}, {"a", "t"}}, "invalid identifier `b-`"},
  };
  for (const Case& c : cases) {
    auto r = validate_manifest(c.manifest);
    if (!c.error) {
      EXPECT_TRUE(r) << r.error().text();
      continue;
    }
    ASSERT_FALSE(r) << *c.error;
    EXPECT_EQ(r.error().text(), *c.error);
  }
}

TEST(ValidateManifest, TheErrorNamesItsKindAndTheEntry) {
  std::vector<ManifestEntry> m = {{"a", "t"}, {"a", "u"}};
  auto r = validate_manifest(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (ManifestError{Kind::kDuplicateIdentifier, "a"}));
}

}  // namespace
}  // namespace brelm::code_protocol
