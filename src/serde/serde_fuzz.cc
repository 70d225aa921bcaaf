// Fuzz entry point of the mapper: arbitrary JSON and YAML text read into
// small declared types of every shape (records with arrays, defaults and
// flatten; enumerations with aliases and a catch-all; unions of the four
// tagging styles), on every input. The first byte picks the input, the rest
// is the text. Whatever reads from JSON must write back to text that reads
// again to the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "serde/serde.h"
#include "serde/test_types.h"

namespace {

using namespace brelm;
using namespace brelm::serde::testing;

template <class T>
void json_roads(std::string_view text) {
  auto check = [](const serde::Result<T>& r) {
    if (!r) return;
    std::string once = serde::to_json(*r);
    auto again = serde::from_json_text<T>(once);
    if (!again || serde::to_json(*again) != once) __builtin_trap();
    (void)serde::to_value(*r);
  };
  check(serde::from_json_text<T>(text));
  if (auto v = json::Value::parse(text)) check(serde::from_value<T>(*v));
  if (auto c = json::Content::parse(text)) {
    check(serde::from_content<T>(*c));
    check(serde::from_content<T>(std::move(*c)));
  }
}

template <class T>
void yaml_road(const yaml::Document& doc) {
  auto r = serde::from_yaml<T>(doc);
  if (r) {
    (void)serde::to_json(*r);
    (void)serde::to_yaml(*r);
  } else {
    (void)r.error().display();
  }
}

template <class... T>
void all_json(std::string_view text) {
  (json_roads<T>(text), ...);
}

template <class... T>
void all_yaml(std::string_view text) {
  yaml::Document doc = yaml::parse(text);
  (yaml_road<T>(doc), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    all_yaml<Settings, ContentBlock, ReasoningEfforts, ApiKeyFormat, QueueAction, Entry,
             LogFormat, Transport>(text);
  } else {
    all_json<TokenUsage, ApprovalSource, Issuer, Persistence, Settings, Written, Envelope,
             Lenient, ContentBlock, QueueAction, ApiKeyFormat, ReasoningEfforts, Entry,
             RetryMode, Transport, Outcome, LogLine, json::Value>(text);
  }
  return 0;
}
