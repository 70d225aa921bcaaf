// The mapper's generic readers: what does not depend on the declared type
// (key and variant matching, expectation texts), and the per-source bodies
// of the record, enumeration and union readers, compiled once here for the
// mapper's own sources.
#include <string>
#include <string_view>
#include <vector>

#include "serde/read.h"
#include "serde/text_source.h"
#include "serde/tree_source.h"
#include "serde/union.h"
#include "serde/yaml_source.h"

namespace brelm::serde {

namespace detail {

// Names go out in slot order, a slot's key first and its aliases right after it, so the error text
// offers aliases as well as the main keys.
std::string slot_key_list(const RecordInfo& r) {
  std::vector<std::string_view> names;
  for (size_t i = 0; i < r.count(); ++i) {
    names.push_back(r.key(i));
    for (size_t j = 0; j < r.slots[i].alias_count; ++j) names.push_back(r.alias(i, j));
  }
  return name_list(names);
}

// Prefix and name are joined with nothing between them, so any space has to be part of the prefix.
// The overload below does the same from RecordOpts.
std::string record_expectation(const RecordInfo& r) {
  std::string out(r.str(r.head->prefix));
  out += r.str(r.head->name);
  return out;
}

std::string record_expectation(const RecordOpts& o) {
  std::string out(o.expect_prefix);
  out += o.name;
  return out;
}

// An empty span still gives readable text, through the fallback passed to name_list.
std::string variant_list(std::span<const Variant> variants) {
  std::vector<std::string_view> names;
  for (const Variant& v : variants) {
    for (std::string_view n : v.names()) names.push_back(n);
  }
  return name_list(names, "there are no variants");
}

// Returns the position of the first variant with a name that same_key accepts, or -1. If two
// variants share a name, the earlier one wins, so declaration order matters.
int match_variant(std::span<const Variant> variants, std::string_view name) {
  for (size_t i = 0; i < variants.size(); ++i) {
    for (std::string_view n : variants[i].names()) {
      if (same_key(n, name)) return static_cast<int>(i);
    }
  }
  return -1;
}

// A negative catch_all means there is none. With three variants, index 1 gives 1; index 5 gives
// catch_all if that is 2, and an invalid-value error if it is -1.
Result<size_t> variant_index(const EnumHead& head, std::span<const Variant> variants,
                             int catch_all) {
  const size_t n = variants.size();
  if (head.form == EnumHead::Form::kIndex) {
    // The range test precedes the cast, so an oversized index is never narrowed into a valid one.
    if (head.index < n) return static_cast<size_t>(head.index);
    if (catch_all >= 0) return static_cast<size_t>(catch_all);
    return Fail(invalid_value(found_uint(head.index), variant_index_expectation(n)));
  }
  int i = match_variant(variants, head.name);
  // A matching name goes ahead of the catch-all, which takes only names that no variant claims.
  if (i >= 0) return static_cast<size_t>(i);
  if (catch_all >= 0) return static_cast<size_t>(catch_all);
  return Fail(unknown_variant(head.name, variant_list(variants)));
}

std::string union_expectation(const UnionOpts& o, std::string_view what) {
  std::string out(what);
  out += o.name;
  return out;
}

// An alternative with a null record has no name to report, hence the generic text.
std::string alternative_expectation(const AltInfo& a) {
  if (a.record) return record_expectation(*a.record);
  return "a value";
}

}  // namespace detail

BRELM_SERDE_RECORD_READERS(, TextSource);
BRELM_SERDE_RECORD_READERS(, YamlSource);
BRELM_SERDE_RECORD_READERS(, ValueSource);
BRELM_SERDE_RECORD_READERS(, ContentSource);
template Status detail::read_record_rest_as<TextSource>(TextSource&, void*,
                                                        const detail::RecordInfo&,
                                                        const detail::SlotReadFn<TextSource>*,
                                                        detail::RestReadFn<TextSource>,
                                                        std::string_view);
BRELM_SERDE_UNION_READERS(, TextSource);
BRELM_SERDE_UNION_READERS(, YamlSource);
BRELM_SERDE_UNION_READERS(, ValueSource);
BRELM_SERDE_UNION_READERS(, ContentSource);

}  // namespace brelm::serde
