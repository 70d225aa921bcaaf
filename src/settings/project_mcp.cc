/*
 * Loads the MCP servers that a workspace defines in its own YAML file and lays them over a base
 * configuration by name. load_project_mcp opens the file, checks where it really leads, reads it
 * under a size cap and hands the text to parse_project_mcp, which bounds alias expansion and then
 * accepts or skips entries one at a time. An accepted entry is stored with a hash taken before its
 * paths and environment are adjusted, so the hash does not depend on where the workspace lies.
 * normalize_workspace separately turns a workspace path into comparable text without resolving
 * links.
 */
#include "settings/project_mcp.h"

#include <sys/stat.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/io_error.h"
#include "base/opened_file.h"
#include "base/utf8.h"
#include "log/log.h"
#include "protocol/naming.h"
#include "base/file_lock.h"
#include "base/text_file.h"
#include "settings/detail/files.h"
#include "settings/emitters.h"
#include "yaml/cursor.h"
#include "yaml/document.h"
#include "yaml/value.h"

namespace brelm::settings {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "config::mcp_project";

// Walks the node at the cursor as the tree reader would, following
// aliases, and counts the nodes the tree would get. The reader's own
// budget counts alias uses, not what they expand to: a few hundred bytes
// of anchors can name millions of nodes. Capping the nodes keeps the tree
// of an untrusted file within a fixed multiple of the file's size.
yaml::Status count_nodes(yaml::Cursor& c, uint64_t& nodes, uint64_t limit) {
  auto k = c.peek();
  if (!k) return base::Fail(std::move(k).error());
  // Counting before descending stops the walk at the first node over the limit, so the work is
  // bounded by the limit and not by the expanded size.
  if (++nodes > limit) {
    return base::Fail(yaml::Error(yaml::ErrorKind::kRepetitionLimit,
                                  std::string(yaml::kRepetitionLimitMessage), c.mark()));
  }
  switch (*k) {
    case yaml::NodeKind::kSequence:
    case yaml::NodeKind::kMapping: {
      auto m = c.enter();
      if (!m) return base::Fail(std::move(m).error());
      for (;;) {
        auto e = c.peek();
        if (!e) return base::Fail(std::move(e).error());
        if (*e == yaml::NodeKind::kEnd) break;
        if (auto st = count_nodes(c, nodes, limit); !st) return st;
      }
      c.leave();
      return {};
    }
    // The loop above tests for kEnd before it recurses, so only the outermost call can land here.
    case yaml::NodeKind::kEnd:
      return {};
    default:
      // A scalar must be consumed, or the enclosing loop would peek at the same node again and
      // again until the limit was hit.
      c.next();
      return {};
  }
}

// Makes two passes over one parsed document: a counting walk that builds nothing, then the real
// read, which runs only if the count stayed within the budget.
yaml::Result<yaml::Value> load_untrusted_value(std::string_view text) {
  yaml::Document doc = yaml::parse(text);
  {
    yaml::Cursor walk(doc);
    uint64_t nodes = 0;
    auto st = count_nodes(walk, nodes, doc.alias_budget());
    // Other failures are left to the reader, which reports them in the
    // same words as everywhere else.
    if (!st && st.error().kind == yaml::ErrorKind::kRepetitionLimit) {
      return base::Fail(std::move(st).error());
    }
  }
  // A fresh cursor is needed because the counting walk has already moved its own through the
  // document.
  yaml::Cursor cursor(doc);
  auto v = yaml::read_value(cursor);
  if (!v) return v;
  // A value that was read still counts for nothing if finish reports an error.
  if (auto st = doc.finish(); !st) return base::Fail(std::move(st).error());
  return v;
}

// Renders strings for a log field, with quotes and backslashes escaped: the items a and b"c give
// ["a", "b\"c"], and no items give [].
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

std::string path_text(const fs::path& p) { return base::utf8_lossy(p.native()); }

// Changes the entry in place, so it has to run after entry_hash. A missing cwd stays missing; an
// empty one counts as relative and becomes base_dir with a trailing slash.
void adjust_stdio(config::McpStdioConfig& stdio, const fs::path& base_dir,
                  const fs::path& workspace) {
  if (stdio.cwd && (stdio.cwd->empty() || (*stdio.cwd)[0] != '/')) {
    stdio.cwd = path_text(base_dir / *stdio.cwd);
  }
  std::string var = protocol::product::env_var_prefix() + "PROJECT_DIR";
  // A value set by the file wins, since the variable is added only when absent.
  if (!stdio.env.contains(var)) stdio.env.emplace(std::move(var), path_text(workspace));
}

}  // namespace

fs::path project_mcp_file(const fs::path& workspace) { return workspace / protocol::product::kProjectDirName / "mcp.yaml"; }

// Works on text alone, component by component. With working_dir /w, "proj/./a//b/" starts from
// "/w", takes proj, a and b, drops "." and the empty component, and gets its trailing slash back
// at the end: "/w/proj/a/b/".
std::string normalize_workspace(const fs::path& workspace, const fs::path& working_dir) {
  const std::string& s = workspace.native();
  if (s.empty()) return std::string();
  std::string out;
  if (s[0] == '/') {
    // Exactly two leading slashes are kept, while three or more collapse to one: "//srv/x" stays
    // as it is and "///srv/x" becomes "/srv/x".
    bool two = s.size() >= 2 && s[1] == '/' && (s.size() == 2 || s[2] != '/');
    out = two ? "//" : "/";
  } else {
    if (working_dir.empty()) return base::utf8_lossy(s);
    out = working_dir.native();
  }
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    std::string_view comp(s.data() + i, j - i);
    if (!comp.empty() && comp != ".") {
      if (!out.empty() && out.back() != '/') out += '/';
      out.append(comp);
    }
    // After the last component this goes past the end of the string, which the loop condition
    // catches before the next find.
    i = j + 1;
  }
  // The loop drops trailing separators, so one is restored here. The check on out keeps "/" from
  // becoming "//".
  if (s.back() == '/' && (out.empty() || out.back() != '/')) out += '/';
  return base::utf8_lossy(out);
}

std::string normalize_workspace(const fs::path& workspace) {
  // Empty and absolute paths need no working directory, so they give the same result even when it
  // cannot be determined.
  if (workspace.empty() || workspace.native()[0] == '/') {
    return normalize_workspace(workspace, fs::path());
  }
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return base::utf8_lossy(workspace.native());
  return normalize_workspace(workspace, cwd);
}

base::Result<ProjectMcpServers, config::ConfigError> load_project_mcp(const fs::path& file,
                                                                      const fs::path& workspace,
                                                                      const base::PlaceSet* sensitive) {
  ProjectMcpServers out;
  if (!detail::can_stat(file)) return out;
  // Judged as opened: a link from the repository to a credential file or
  // /proc must not turn its text into servers, errors or approval prompts.
  auto opened = base::open_file(file.native());
  if (!opened) return base::Fail(config::ConfigError::io(file, opened.error().message));
  std::error_code ec;
  // Resolves links in the workspace path for the sensitivity check. A failure is not reported; the
  // check still runs, with an empty workspace path.
  const fs::path ws = fs::canonical(workspace, ec);
  // This must come before the read, so that no text from a refused target is ever held or quoted
  // in a message.
  if (opened->on_proc || (sensitive != nullptr && sensitive->holds(*opened, ec ? std::string() : ws.native()))) {
    return base::Fail(config::ConfigError::io(
        file, "leads to a sensitive location (credentials, the agent's own files or /proc): " +
                  base::display_path(opened->real_path)));
  }
  // Reads through the descriptor that was just checked and not by name, so swapping the path in
  // the meantime cannot change which file is read.
  auto text = base::read_regular_fd(opened->fd.get(), kMaxProjectFileBytes);
  if (text && !base::is_valid_utf8(*text)) {
    text = base::Fail(base::IoError("stream did not contain valid UTF-8", EILSEQ));
  }
  if (!text) {
    // An oversized file is reported as a YAML error and every other read failure, bad UTF-8
    // included, as an I/O error.
    if (text.error().code == EFBIG) {
      return base::Fail(config::ConfigError::yaml(file, text.error().message));
    }
    return base::Fail(config::ConfigError::io(file, text.error().message));
  }
  return parse_project_mcp(*text, file, workspace);
}

// Fails only when the text as a whole does not load. A root without usable servers gives an empty
// result, and a bad entry costs only itself.
base::Result<ProjectMcpServers, config::ConfigError> parse_project_mcp(std::string_view text,
                                                                       const fs::path& file,
                                                                       const fs::path& workspace) {
  ProjectMcpServers out;
  auto value = load_untrusted_value(text);
  if (!value) return base::Fail(config::ConfigError::yaml(file, value.error().display()));

  const std::string shown = base::display_path(file);
  const yaml::Value& root = value->untagged();
  const yaml::Value* servers = root.is_mapping() ? root.as_mapping().find("servers") : nullptr;
  if (!servers) {
    // An empty mapping, or a root of another kind such as a list, is accepted without a warning;
    // only a mapping with other keys is worth one.
    if (!root.is_mapping() || root.as_mapping().empty()) return out;
    std::vector<std::string> keys;
    bool wrapper = false;
    for (const auto& [k, v] : root.as_mapping()) {
      if (!k.is_string()) continue;
      keys.push_back(k.as_string());
      wrapper = wrapper || k.as_string() == "mcp";
    }
    if (wrapper) {
      BRELM_WARN(kTarget,
                 "project mcp file uses a 'mcp:' wrapper -- put 'servers:' at the root of the "
                 "file (no 'mcp:' wrapper); loaded 0 servers",
                 {{"path", shown}});
    } else {
      BRELM_WARN(kTarget, "project mcp file has no 'servers:' mapping at the root -- loaded 0 servers",
                 {{"path", shown}, {"keys", quoted_list(keys)}});
    }
    return out;
  }
  const yaml::Value& table = servers->untagged();
  if (!table.is_mapping()) {
    BRELM_WARN(kTarget, "'servers' is not a mapping -- ignoring project MCP servers",
               {{"path", shown}});
    return out;
  }

  fs::path base_dir = file.parent_path();
  // A bare file name has no parent path, so relative cwds are anchored at "." instead.
  if (base_dir.empty()) base_dir = ".";
  for (const auto& [key, raw] : table.as_mapping()) {
    const yaml::Value& k = key.untagged();
    if (!k.is_string()) {
      BRELM_WARN(kTarget, "project mcp: non-string server name -- skipped");
      continue;
    }
    const std::string& name = k.as_string();
    // A copy, because the table is const and the rewrite of `type` below edits the entry.
    yaml::Value entry = raw.untagged();
    if (entry.is_mapping() && !entry.as_mapping().contains("transport")) {
      if (const yaml::Value* type = entry.as_mapping().find("type")) {
        // Copied out before the removal, since the pointer refers to a value inside the mapping
        // being changed.
        yaml::Value transport = *type;
        if (transport.untagged().is_string() && transport.untagged().as_string() == "sse") {
          BRELM_WARN(kTarget,
                     "project mcp: transport 'sse' is not supported -- use 'http' (streamable-http)",
                     {{"server", name}});
        }
        entry.as_mapping().remove("type");
        entry.as_mapping().insert("transport", std::move(transport));
      }
    }
    auto cfg = config::read_mcp_server_config(entry);
    if (!cfg) {
      BRELM_WARN(kTarget, "project mcp: skipping invalid server entry (others still load)",
                 {{"server", name}});
      continue;
    }
    // Taken after `type` has become `transport`, so both spellings hash alike, and before
    // adjust_stdio, so workspace paths stay out of the hash.
    std::string hash = entry_hash(*cfg);
    if (cfg->common().auth) {
      BRELM_WARN(kTarget, "project mcp: 'auth' is not allowed in project-scope files -- skipping",
                 {{"server", name}});
      continue;
    }
    if (auto* stdio = std::get_if<config::McpStdioConfig>(&cfg->value)) {
      adjust_stdio(*stdio, base_dir, workspace);
    }
    // Both maps are written together and only for accepted entries, which keeps their names
    // identical. If a name comes up twice, the later entry replaces the earlier in both.
    out.hashes.insert_or_assign(name, std::move(hash));
    out.servers.insert_or_assign(name, std::move(*cfg));
  }
  return out;
}

config::McpConfig merge_project_mcp(config::McpConfig base,
                                    const std::map<std::string, config::McpServerConfig>& project) {
  for (const auto& [name, cfg] : project) base.servers.insert_or_assign(name, cfg);
  return base;
}

}  // namespace brelm::settings
