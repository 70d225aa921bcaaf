// Project MCP files come from whoever wrote the repository: any bytes must
// load or fail cleanly, within the node budget, and every accepted entry
// must have a hash and write back to an entry that reads as the same one.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/utf8.h"
#include "settings/emitters.h"
#include "settings/project_mcp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!brelm::base::is_valid_utf8(text)) return 0;  // refused before parsing
  auto r = brelm::settings::parse_project_mcp(text, "/w/.ylorn/mcp.yaml", "/w");
  if (!r) return 0;
  if (r->servers.size() != r->hashes.size()) std::abort();
  for (const auto& [name, hash] : r->hashes) {
    if (hash.size() != 64) std::abort();
  }
  for (const auto& [name, cfg] : r->servers) {
    auto again = brelm::config::read_mcp_server_config(brelm::settings::write_mcp_server_config(cfg));
    if (!again || !(*again == cfg)) std::abort();
  }
  return 0;
}
