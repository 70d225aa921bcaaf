// Fuzz entry point of the settings readers: arbitrary text read as
// settings.yaml and config.yaml, resolved into the configuration record,
// and its MCP section read entry by entry. Nothing may crash; a settings
// document that reads must write back to JSON that reads again as the same
// record's provider list.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/documents.h"
#include "config/records.h"
#include "config/requests.h"
#include "config/resolve.h"
#include "yaml/cursor.h"
#include "yaml/value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brelm;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto s = config::read_settings_text(text)) {
    config::Config c;
    (void)config::apply_settings(*s, c);
    for (const auto& p : c.llm_providers) {
      std::string once = config::write_json(p);
      auto again = config::read_json_text<config::ProviderProfile>(once);
      if (!again || config::write_json(*again) != once) __builtin_trap();
    }
  }
  if (auto c = config::read_config_text(text)) {
    config::Config out;
    config::apply_config_yaml(*c, "/home", out);
  }
  yaml::Document doc = yaml::parse(text);
  yaml::Cursor cur(doc);
  if (auto v = yaml::read_value(cur)) {
    if (auto m = config::read_mcp_config(*v)) {
      for (const auto& [name, entry] : m->servers) {
        std::string once = config::write_json(entry);
        auto back = json::Value::parse(once);
        if (!back) __builtin_trap();
        auto again = config::read_json_value<config::McpUpsertRequest>(
            json::Value(json::Object{{"name", json::Value(name)}, {"config", std::move(*back)}}));
        if (!again || config::write_json(again->config) != once) __builtin_trap();
      }
    }
  }
  return 0;
}
