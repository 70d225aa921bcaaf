// Fuzz entry point for the path a tool acts on. The first byte picks a tool
// and a sandbox mode, the rest is the tool's path argument. Whatever the
// text, the policy's verdict on it must be its verdict on the path the tool
// would open (security::tool_path), the local backend must open exactly that
// path, the ledger must key it alike, and a text the function refuses must be
// refused by the policy and by the tool. The one exception is the network-
// path rule, which refuses a share-like text outright: stricter, never
// looser. A fixed tree is built once: a workspace with protected parts, a
// link out of it and one to a credential directory beside it.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "async/runtime.h"
#include "file_tools/fs_paths.h"
#include "file_tools/local_fs.h"
#include "protocol/naming.h"
#include "security/tool_path.h"
#include "tools/read_ledger.h"
#include "tools/security_wiring.h"

namespace {

namespace fs = std::filesystem;
using brelm::json::Object;
using brelm::json::Value;
using brelm::protocol::SandboxMode;
using brelm::security::SecurityDecision;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Tree {
  Tree() {
    std::string pattern = (fs::temp_directory_path() / "brelm-tool-path-XXXXXX").string();
    check(::mkdtemp(pattern.data()) != nullptr);
    top = pattern;
    ws = top / "ws";
    fs::create_directories(ws / "sub");
    fs::create_directories(ws / ".git" / "hooks");
    fs::create_directories(ws / ".ylorn");
    std::ofstream(ws / "a.txt") << "a";
    fs::create_directories(top / "home" / ".ssh");
    std::ofstream(top / "home" / ".ssh" / "id_rsa") << "k";
    // Out of the workspace and of every temporary directory.
    fs::create_directory_symlink("/usr", ws / "escape");
    fs::create_directory_symlink(top / "home" / ".ssh", ws / "keys");
    for (SandboxMode mode : {SandboxMode::kReadOnly, SandboxMode::kWorkspaceWrite}) {
      brelm::tools::SecurityInputs in;
      in.sandbox_mode = mode;
      in.workspace_root = ws;
      in.sensitive_read_roots = {top / "home" / ".ssh"};
      policies.push_back(brelm::tools::build_security(in));
    }
    backend = std::make_unique<brelm::file_tools::LocalFs>(ws.string(), pool);
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(top, ec);
  }
  fs::path top;
  fs::path ws;
  std::vector<std::shared_ptr<const brelm::security::RuleSecurity>> policies;
  brelm::async::BlockingPool pool{brelm::async::BlockingPoolOptions{.threads = 1}};
  std::unique_ptr<brelm::file_tools::LocalFs> backend;
};

struct Tool {
  std::string_view name;
  std::string_view argument;
};
constexpr Tool kTools[] = {{"read", "file_path"}, {"write", "file_path"}, {"edit", "file_path"},
                           {"read_image", "file_path"}, {"glob", "path"}, {"grep", "path"}};

bool is_network_refusal(const SecurityDecision& d) {
  return d.is_deny() && d.message.starts_with("UNC/network paths are not allowed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Tree tree;
  if (size == 0) return 0;
  const Tool& tool = kTools[data[0] % std::size(kTools)];
  const auto& policy = *tree.policies[(data[0] / std::size(kTools)) % tree.policies.size()];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string ws = tree.ws.string();
  auto call = [&](const std::string& path) {
    return Value(Object{{std::string(tool.argument), Value(path)}});
  };
  const SecurityDecision judged = policy.evaluate(tool.name, call(text), policy.sandbox_mode());
  const bool file_path_tool = tool.argument == "file_path";

  auto acted = brelm::security::tool_path(text, std::string_view(ws));
  if (!acted) {
    // Names nothing: refused by every judge and every tool.
    check(judged.is_deny());
    check(!tree.backend->resolve(text, ws));
    if (file_path_tool) check(!brelm::file_tools::validate_file_path(tool.name, text));
    return 0;
  }
  auto opened = tree.backend->resolve(text, ws);
  check(opened && *opened == acted->path);
  check(brelm::tools::ReadLedger::key(text, ws) == brelm::protocol::path::normalize_lexical(acted->path));
  if (file_path_tool) {
    if (auto valid = brelm::file_tools::validate_file_path(tool.name, text)) check(*valid == acted->text);
  }
  // The acted-on path handed to the policy as a text must name itself (a
  // path ending in a white-space component would be trimmed once more).
  auto again = brelm::security::tool_path(acted->path, std::string_view(ws));
  check(static_cast<bool>(again));
  if (again->path != acted->path) return 0;
  const SecurityDecision on_path = policy.evaluate(tool.name, call(acted->path), policy.sandbox_mode());
  check(judged == on_path || is_network_refusal(judged));
  return 0;
}
