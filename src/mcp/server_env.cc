/*
 * Prepares and checks what a configured MCP server is launched or contacted with. Interpolation
 * reads the process environment directly, while the child environment is built from a snapshot
 * passed in by the caller, so that step can be run on made-up variables. build_child_env does not
 * interpolate: configured values go in exactly as given. validate_server only inspects the entry
 * and reports the first rule it breaks.
 */
#include "mcp/server_env.h"

#include <cstdlib>
#include <fmt/format.h>

#include "base/utf8.h"
#include "log/log.h"
#include "security/env_scrub.h"

// POSIX leaves this declaration to the program. It has to stay at global scope, since inside the
// namespace it would name a different variable.
extern char** environ;

namespace brelm::mcp {
namespace {

constexpr std::string_view kMarker = "${env:";

mcp_client::McpStatus refuse(std::string message) {
  return base::Fail(mcp_client::McpError::config(std::move(message)));
}

}  // namespace

// Copies literal text up to each marker, then the value or the untouched pattern, and goes on
// behind the closing brace. Values go straight to the output and never back into `rest`, so a
// variable whose value contains a pattern cannot cause a loop.
std::string interpolate_str(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::string_view rest = text;
  for (;;) {
    auto at = rest.find(kMarker);
    if (at == std::string_view::npos) {
      out.append(rest);
      return out;
    }
    out.append(rest.substr(0, at));
    std::string_view after = rest.substr(at + kMarker.size());
    auto close = after.find('}');
    // No '}' remains anywhere in the text, so no later pattern can be complete either and the rest
    // is copied whole.
    if (close == std::string_view::npos) {
      out.append(kMarker);
      out.append(after);
      return out;
    }
    // The name runs to the first '}': "${env:A${env:B}" looks up "A${env:B", not B.
    std::string name(after.substr(0, close));
    const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
    // A variable set to the empty string counts as set, so "[${env:E}]" becomes "[]"; only a null
    // result keeps the pattern.
    if (value != nullptr && base::is_valid_utf8(value)) {
      out.append(value);
    } else {
      BRELM_WARN("mcp_client::interpolate",
                 "env var not set for interpolation -- leaving pattern unchanged",
                 {{"var", name}});
      out.append(kMarker);
      out.append(name);
      out.push_back('}');
    }
    rest = after.substr(close + 1);
  }
}

TextMap interpolate_map(const TextMap& values) {
  TextMap out;
  for (const auto& [name, value] : values) out.emplace(name, interpolate_str(value));
  return out;
}

EnvSnapshot current_env() {
  EnvSnapshot out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // Splits at the first '=', so "A=v=w" gives A the value "v=w".
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    out.insert_or_assign(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

TextMap scrub_ambient(const EnvSnapshot& env) {
  security::EnvPairs pairs(env.begin(), env.end());
  TextMap out;
  // The qualified name matters: it reaches the filter in security, not this function of the same
  // name.
  for (auto& [name, value] : security::scrub_ambient(pairs)) {
    out.emplace(std::move(name), std::move(value));
  }
  return out;
}

TextMap build_child_env(const EnvSnapshot& ambient, const TextMap& configured,
                        const TextMap& auth_env) {
  TextMap env = scrub_ambient(ambient);
  for (const auto& [name, value] : configured) {
    // The warning carries the name only, never the value, and the variable is still passed on.
    if (security::looks_secret(name)) {
      BRELM_WARN("mcp_client::env_scrub",
                 "MCP server config has a secret-like env var in settings.yaml (raw text). This "
                 "is temporary -- migrate to structured api-key auth.",
                 {{"env_var", name}});
    }
    env.insert_or_assign(name, value);
  }
  // Applied last so that the auth value wins: MODE=c in the configuration and MODE=a here give
  // MODE=a.
  for (const auto& [name, value] : auth_env) env.insert_or_assign(name, value);
  return env;
}

bool is_valid_server_name(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  // Explicit ranges keep the check independent of the locale; bytes of non-ASCII characters fall
  // outside all of them.
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

mcp_client::McpStatus validate_server(std::string_view name,
                                      const config::McpServerConfig& entry) {
  if (!is_valid_server_name(name)) {
    // Doubled braces are fmt's escape; the message reads {1,32}.
    return refuse(fmt::format("invalid server name '{}': must be [A-Za-z0-9_-]{{1,32}}", name));
  }
  const auto& auth = entry.common().auth;
  const auto* key = auth ? std::get_if<config::McpApiKeyAuth>(&auth->value) : nullptr;
  const bool oauth = auth && std::holds_alternative<config::McpOAuthAuth>(auth->value);
  // Dereferences key, so it may be called only after the null checks below.
  auto both_sources = [&]() -> mcp_client::McpStatus {
    if (key->key_ref && key->key_from) {
      return refuse(
          fmt::format("server '{}': api_key auth cannot have both key_ref and key_from", name));
    }
    return {};
  };
  if (const auto* http = std::get_if<config::McpHttpConfig>(&entry.value)) {
    if (key == nullptr) return {};
    if (const auto* h = std::get_if<config::ApiKeyInHeader>(&key->placement.value)) {
      if (http->headers.contains(h->header_name)) {
        return refuse(fmt::format("server '{}': header '{}' conflicts between headers and auth "
                                  "api_key",
                                  name, h->header_name));
      }
    } else if (std::holds_alternative<config::ApiKeyInEnv>(key->placement.value)) {
      return refuse(fmt::format(
          "server '{}': api_key auth with in: env is not valid for streamable-http transport",
          name));
    }
    return both_sources();
  }
  // std::get throws if the entry holds neither of the two transports handled here.
  const auto& stdio = std::get<config::McpStdioConfig>(entry.value);
  if (oauth) {
    return refuse(fmt::format("server '{}': OAuth auth is not valid for stdio transport", name));
  }
  if (key == nullptr) return {};
  const auto* in_env = std::get_if<config::ApiKeyInEnv>(&key->placement.value);
  if (in_env == nullptr) {
    return refuse(fmt::format(
        "server '{}': api_key auth with in: header/query is not valid for stdio transport", name));
  }
  if (stdio.env.contains(in_env->env_name)) {
    return refuse(fmt::format("server '{}': env var '{}' conflicts with auth api_key in: env", name,
                              in_env->env_name));
  }
  return both_sources();
}

}  // namespace brelm::mcp
