/*
 * Finds the home directory, turns config.yaml and settings.yaml into one configuration record, and
 * later re-reads settings.yaml by section. Home lookups go through the caller's HomeEnvironment.
 * The typed documents and the MCP reload share one text reader, in which a missing file gives an
 * empty optional and an unreadable one a ConfigError. A load applies config.yaml first, then
 * settles the recorded paths, then applies settings.yaml. The MCP reload walks the raw YAML tree
 * instead, so that one bad entry does not cost the others.
 */
#include "config/loader.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/escape.h"
#include "base/io_error.h"
#include "base/utf8.h"
#include "config/documents.h"
#include "config/mcp.h"
#include "log/log.h"
#include "protocol/naming.h"
#include "yaml/cursor.h"
#include "yaml/value.h"

namespace brelm::config {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "config::loader";
constexpr std::string_view kProductDirName = "brelm";

// An empty HOME counts as unset, so the account database is asked next. The result is relative
// when HOME is.
std::optional<fs::path> user_home(const HomeEnvironment& env) {
  if (auto home = env.variable("HOME"); home && !home->empty()) return fs::path(*home);
  if (auto home = env.account_home(); home && !home->empty()) return *home;
  return std::nullopt;
}

// The platform's folder for application data, when it can be told.
std::optional<fs::path> platform_data_dir(const HomeEnvironment& env) {
#if defined(__APPLE__)
  if (auto home = user_home(env)) return *home / "Library" / "Application Support";
  return std::nullopt;
#else
  // The emptiness test must come before [0]. A relative value is passed over, not anchored:
  // HOME=/u with XDG_DATA_HOME=xdg gives /u/.local/share.
  if (auto xdg = env.variable("XDG_DATA_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/') {
    return fs::path(*xdg);
  }
  if (auto home = user_home(env)) return *home / ".local" / "share";
  return std::nullopt;
#endif
}

void debug_home(std::string message, const fs::path& home) {
  BRELM_DEBUG(kTarget, std::move(message), {{"home", base::display_path(home)}});
}

// Reads a whole file: none when its metadata cannot be had (debug event),
// an Io error when it cannot be read or is not UTF-8.
base::Result<std::optional<std::string>, ConfigError> read_text_or_default(const fs::path& path) {
  struct stat st {};
  // Whatever makes stat fail, a missing file or a folder that may not be searched, gives an empty
  // optional. A directory passes stat and open and then fails in read, so it ends as an Io error.
  if (::stat(path.c_str(), &st) != 0) {
    BRELM_DEBUG(kTarget, "file not found, using defaults", {{"path", base::display_path(path)}});
    return std::optional<std::string>();
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(ConfigError::io(path, base::io_error("", errno).message));
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the reason is saved before the descriptor is released.
      int err = errno;
      ::close(fd);
      return base::Fail(ConfigError::io(path, base::io_error("", err).message));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Checked on the whole text and not per chunk, because a multi-byte character may be split
  // across two reads of the buffer.
  if (!base::is_valid_utf8(text)) {
    return base::Fail(ConfigError::io(path, "stream did not contain valid UTF-8"));
  }
  return std::optional<std::string>(std::move(text));
}

// Keeps three outcomes apart: an error, an empty optional for an absent file, and a document. The
// reader is handed only text, so the path is joined to its error here.
template <class Doc>
base::Result<std::optional<Doc>, ConfigError> read_document_or_default(
    const fs::path& path, serde::Result<Doc> (*reader)(std::string_view)) {
  auto text = read_text_or_default(path);
  if (!text) return base::Fail(std::move(text).error());
  if (!*text) return std::optional<Doc>();
  auto doc = reader(**text);
  if (!doc) return base::Fail(ConfigError::yaml(path, doc.error().display()));
  return std::optional<Doc>(std::move(*doc));
}

std::string quoted(const std::string& s) { return base::quote_debug(s); }

}  // namespace

// ---- errors ---------------------------------------------------------------------------

ConfigError ConfigError::io(fs::path path, std::string cause) {
  ConfigError e;
  e.kind = Kind::kIo;
  // Formatted while path and cause still hold their values; both are moved into the record just
  // below.
  e.message = fmt::format("io error reading {}: {}", base::display_path(path), cause);
  e.path = std::move(path);
  e.cause = std::move(cause);
  return e;
}

ConfigError ConfigError::yaml(fs::path path, std::string cause) {
  ConfigError e;
  e.kind = Kind::kYaml;
  e.message = fmt::format("yaml parse error in {}: {}", base::display_path(path), cause);
  e.path = std::move(path);
  e.cause = std::move(cause);
  return e;
}

ConfigError ConfigError::home_resolution(std::string text) {
  ConfigError e;
  e.kind = Kind::kHomeResolution;
  e.message = fmt::format("could not resolve brelm home: {}", text);
  e.cause = std::move(text);
  return e;
}

// Keeps the wrapped error twice, as display text in cause and as a record in code_mode. display
// must be called before the move.
ConfigError ConfigError::code_mode_error(fs::path path, CodeModeError error) {
  ConfigError e;
  e.kind = Kind::kCodeMode;
  e.message = fmt::format("{}: {}", base::display_path(path), error.display());
  e.path = std::move(path);
  e.cause = error.display();
  e.code_mode = std::move(error);
  return e;
}

std::string ConfigError::debug_string() const {
  std::string p = quoted(base::display_path(path));
  switch (kind) {
    case Kind::kIo: return fmt::format("Io {{ path: {}, source: {} }}", p, quoted(cause));
    case Kind::kYaml: return fmt::format("Yaml {{ path: {}, source: {} }}", p, quoted(cause));
    case Kind::kHomeResolution: return fmt::format("HomeResolution({})", quoted(cause));
    case Kind::kCodeMode:
      return fmt::format("CodeMode {{ path: {}, source: {} }}", p,
                         code_mode ? code_mode->debug_string() : quoted(cause));
  }
  return message;
}

// ---- home -----------------------------------------------------------------------------

HomeEnvironment HomeEnvironment::process() {
  HomeEnvironment env;
  env.variable = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    // getenv gives null for an unset variable and a pointer to "" for an empty one. The difference
    // is kept: find_brelm_home accepts an empty value, user_home passes over it.
    if (!v) return std::nullopt;
    return std::string(v);
  };
  env.account_home = []() -> std::optional<fs::path> {
    struct passwd pw {};
    struct passwd* out = nullptr;
    char buf[4096];
    if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &out) != 0 || !out || !out->pw_dir) {
      return std::nullopt;
    }
    // pw_dir points into buf, which ends with this call; fs::path takes its own copy.
    return fs::path(out->pw_dir);
  };
  env.working_dir = []() -> base::Result<fs::path, base::Error> {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return base::Fail(base::system_error("current directory", ec));
    return cwd;
  };
  return env;
}

std::string home_variable_name() { return protocol::product::env_var_prefix_for(protocol::product::kDisplayName) + "HOME"; }

// Spells out by hand what platform_data_dir and default_home compute. A change to either location
// has to be made here as well, or help text and refusal message name another folder.
std::string default_home_text() {
  const std::string name = protocol::product::data_dir_name() + "/" + std::string(kProductDirName);
#if defined(__APPLE__)
  return "~/Library/Application Support/" + name;
#else
  return "~/.local/share/" + name + " ($XDG_DATA_HOME/" + name + " when XDG_DATA_HOME is set)";
#endif
}

// An empty path counts as relative: with /w as the working directory, "" becomes "/w/" and
// "rel/dir" becomes "/w/rel/dir". Nothing is normalized, so ".." parts stay for the caller to
// settle.
fs::path anchor_relative_home(const fs::path& path, const HomeEnvironment& env) {
  const std::string& text = path.native();
  if (!text.empty() && text[0] == '/') return path;
  auto cwd = env.working_dir();
  if (!cwd) {
    BRELM_WARN(kTarget,
               "relative home could not be anchored to the working directory -- using it as-is",
               {{"home", base::display_path(path)}, {"error", cwd.error().message}});
    return path;
  }
  return *cwd / path;
}

namespace {

// The built-in default home of this product: under the platform's data
// folder, "<display name>/brelm".
std::optional<fs::path> default_home(const HomeEnvironment& env) {
  if (auto data = platform_data_dir(env)) {
    return anchor_relative_home(*data / protocol::product::data_dir_name() / kProductDirName, env);
  }
  return std::nullopt;
}

}  // namespace

base::Result<fs::path, ConfigError> find_brelm_home(const HomeEnvironment& env) {
  std::string variable = home_variable_name();
  // Only presence is tested, so an empty value wins over the built-in default and resolves to the
  // working directory. home_variable_refusal is the separate check that turns such a value down.
  if (auto value = env.variable(variable)) {
    fs::path home = anchor_relative_home(fs::path(*value), env);
    debug_home(fmt::format("resolved brelm home from {}", variable), home);
    return home;
  }
  if (auto home = default_home(env)) {
    debug_home("resolved brelm home from build-time product.yaml default", *home);
    return *home;
  }
  // Builds without a default home fall back to the data folder itself and
  // then to a dot-directory; with the default above both need the user's
  // home, which is unknown when we get here.
  if (auto home = user_home(env)) {
    fs::path dot = *home / protocol::product::kProjectDirName;
    debug_home("resolved brelm home from product-named home fallback", dot);
    return dot;
  }
  return base::Fail(ConfigError::home_resolution("user home directory not resolvable"));
}

std::optional<std::string> home_variable_refusal(const HomeEnvironment& env, const fs::path& workspace) {
  const std::string name = home_variable_name();
  const std::optional<std::string> value = env.variable(name);
  if (!value) return std::nullopt;
  const std::string remedy = " -- unset it to use brelm's default home (" + default_home_text() +
                             "), or set it to the folder of brelm's own files";
  if (value->empty()) {
    return name + " is set but empty: brelm would take the working folder for its home, reading its "
                  "settings and model routes from there and writing its sessions and logs into it" + remedy;
  }
  // Links resolved, without a trailing separator.
  auto settled = [&env](const fs::path& p) -> std::optional<fs::path> {
    std::error_code ec;
    // weakly_canonical resolves links in the part of the path that exists and accepts a tail that
    // does not, so a folder yet to be created can be compared.
    fs::path r = fs::weakly_canonical(anchor_relative_home(p, env), ec).lexically_normal();
    if (ec) return std::nullopt;
    // A trailing separator leaves an empty filename, and fs::path compares /w/p/ and /w/p as
    // different. With /w as the working directory, p/../p/ becomes /w/p/ and then, by parent_path,
    // /w/p. The root is left alone.
    if (!r.has_filename() && r != r.root_path()) r = r.parent_path();
    return r;
  };
  const std::optional<fs::path> home = settled(fs::path(*value));
  // A path that cannot be settled, on either side, ends without a refusal: an empty optional does
  // not equal a path.
  if (!home || home != settled(workspace)) return std::nullopt;
  return name + " names the workspace " + base::display_path(workspace) +
         ": brelm would read its settings and model routes from the project and write its sessions and logs "
         "into it" + remedy;
}

std::vector<fs::path> user_brelm_homes(const fs::path& active, const HomeEnvironment& env) {
  std::vector<fs::path> out;
  // Normalizing before the search lets two spellings of one folder count once. The first is kept,
  // so the order of the calls below is the order of the result.
  auto add = [&out](const fs::path& home) {
    fs::path normal(protocol::path::normalize_lexical(home.native()));
    if (normal.empty() || std::find(out.begin(), out.end(), normal) != out.end()) return;
    out.push_back(std::move(normal));
  };
  add(anchor_relative_home(active, env));
  // Unlike in find_brelm_home, an empty value is skipped; anchored, it would list the working
  // directory as a home.
  if (auto value = env.variable(home_variable_name()); value && !value->empty()) {
    add(anchor_relative_home(fs::path(*value), env));
  }
  if (auto home = default_home(env)) add(*home);
  return out;
}

// ---- loading --------------------------------------------------------------------------

base::Result<std::optional<SettingsYaml>, ConfigError> read_yaml_file_or_default(
    const fs::path& path) {
  return read_document_or_default<SettingsYaml>(path, &read_settings_text);
}

base::Result<std::optional<ConfigYaml>, ConfigError> read_config_file_or_default(
    const fs::path& path) {
  return read_document_or_default<ConfigYaml>(path, &read_config_text);
}

base::Result<LoadedConfig, ConfigError> ConfigLoader::load_with_log_flags() && {
  fs::path home_dir;
  if (home) {
    home_dir = anchor_relative_home(*home, env);
  } else {
    auto found = find_brelm_home(env);
    if (!found) return base::Fail(std::move(found).error());
    home_dir = std::move(*found);
  }
  fs::path cfg_path = config_path ? *config_path : home_dir / "config.yaml";
  fs::path set_path = settings_path ? *settings_path : home_dir / "settings.yaml";
  BRELM_DEBUG(kTarget, "loading config",
              {{"config_path", base::display_path(cfg_path)},
               {"settings_path", base::display_path(set_path)}});

  auto cfg = read_config_file_or_default(cfg_path);
  if (!cfg) return base::Fail(std::move(cfg).error());
  auto settings = read_yaml_file_or_default(set_path);
  if (!settings) return base::Fail(std::move(settings).error());

  const ConfigYaml cfg_doc = cfg->value_or(ConfigYaml{});
  LoadedConfig out;
  apply_config_yaml(cfg_doc, home_dir, out.config);
  // Must follow apply_config_yaml, which fills in out.config.paths and would otherwise put
  // config.yaml's settings path over the one given.
  if (settings_path) {
    // Anchored where the command was given, as a relative home is.
    fs::path given = set_path;
    if (given.is_relative()) {
      // Without a working directory the path stays relative and is only normalized. With /w,
      // mine/../own.yaml becomes /w/own.yaml.
      if (auto cwd = env.working_dir()) given = *cwd / given;
    }
    out.config.paths.settings_file = given.lexically_normal();
  }
  out.config.paths.read_from = {cfg_path, set_path};
  if (auto st = apply_settings(settings->value_or(SettingsYaml{}), out.config); !st) {
    return base::Fail(ConfigError::code_mode_error(set_path, std::move(st).error()));
  }
  // Tells a value written in the file from a default that happens to be equal, which out.config
  // alone cannot show.
  out.log_filter_from_file = cfg_doc.log && cfg_doc.log->filter.has_value();
  out.log_format_from_file = cfg_doc.log && cfg_doc.log->format.has_value();
  return out;
}

// ---- reload ---------------------------------------------------------------------------

std::optional<ConfigFileFingerprint> file_fingerprint(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Tested before the casts: a negative second would turn into a huge unsigned number, and a
  // nanosecond count below 1000000000 fits in 32 bits.
  if (st.st_mtim.tv_sec < 0 || st.st_mtim.tv_nsec < 0 || st.st_mtim.tv_nsec >= 1000000000) {
    return std::nullopt;
  }
  return ConfigFileFingerprint{static_cast<uint64_t>(st.st_mtim.tv_sec),
                               static_cast<uint32_t>(st.st_mtim.tv_nsec),
                               static_cast<uint64_t>(st.st_size)};
}

namespace {

base::Result<SettingsYaml, ConfigError> reread(const fs::path& path) {
  auto doc = read_yaml_file_or_default(path);
  if (!doc) return base::Fail(std::move(doc).error());
  return doc->value_or(SettingsYaml{});
}

}  // namespace

base::Result<WebSearchConfig, ConfigError> reload_web_search(const fs::path& path) {
  auto s = reread(path);
  if (!s) return base::Fail(std::move(s).error());
  return resolve_web_search(*s);
}

base::Result<CodeModeConfig, ConfigError> reload_code_mode(const fs::path& path) {
  auto s = reread(path);
  if (!s) return base::Fail(std::move(s).error());
  auto c = resolve_code_mode(*s);
  if (!c) return base::Fail(ConfigError::code_mode_error(path, std::move(c).error()));
  return std::move(*c);
}

base::Result<std::vector<ProviderProfile>, ConfigError> reload_llm_settings(const fs::path& path) {
  auto s = reread(path);
  if (!s) return base::Fail(std::move(s).error());
  return resolve_llm(*s);
}

base::Result<std::optional<ModelSelection>, ConfigError> reload_default_model(
    const fs::path& path) {
  auto s = reread(path);
  if (!s) return base::Fail(std::move(s).error());
  // Both levels are optional, so each is tested before it is followed. The outer Result carries
  // failure, the inner optional "no default set".
  if (s->llm && s->llm->default_model) return std::optional<ModelSelection>(*s->llm->default_model);
  return std::optional<ModelSelection>();
}

// Converts the servers one at a time from the raw value tree, so a conversion error stays with its
// entry. Failures are graded: reading and parsing end the call, a wrong shape of mcp or servers
// warns and gives an empty list, an absent or null one gives it silently.
base::Result<McpServerList, ConfigError> reload_mcp_settings(const fs::path& path) {
  auto text = read_text_or_default(path);
  if (!text) return base::Fail(std::move(text).error());
  McpServerList out;
  if (!*text) return out;

  yaml::Document doc = yaml::parse(**text);
  yaml::Cursor cursor(doc);
  auto root = yaml::read_value(cursor);
  if (!root) {
    serde::Error e(root.error().message);
    if (root.error().mark) e.position = serde::Position{root.error().mark->line, root.error().mark->column};
    return base::Fail(ConfigError::yaml(path, e.display()));
  }
  // Checked before the tree is used: trouble found after the first value must also fail the file,
  // not return a list taken from its beginning.
  if (auto fin = doc.finish(); !fin) {
    serde::Error e(fin.error().message);
    if (fin.error().mark) e.position = serde::Position{fin.error().mark->line, fin.error().mark->column};
    return base::Fail(ConfigError::yaml(path, e.display()));
  }

  fs::path base_dir = path.parent_path();
  const yaml::Value& top = root->untagged();
  if (!top.is_mapping()) return out;
  const yaml::Value* mcp = top.as_mapping().find("mcp");
  if (!mcp || mcp->is_null()) return out;
  if (!mcp->is_mapping()) {
    BRELM_WARN(kTarget, "settings.yaml: 'mcp' is not a mapping -- ignoring MCP section");
    return out;
  }
  const yaml::Value* servers = mcp->as_mapping().find("servers");
  if (!servers || servers->is_null()) return out;
  if (!servers->is_mapping()) {
    BRELM_WARN(kTarget, "settings.yaml: 'mcp.servers' is not a mapping -- ignoring MCP servers");
    return out;
  }
  for (const auto& [name, value] : servers->as_mapping()) {
    if (!name.is_string()) {
      BRELM_WARN(kTarget, "settings.yaml: non-string server name in mcp.servers -- skipped");
      continue;
    }
    yaml::Value entry = value;
    // An explicit transport wins; type is then left in place for the entry reader to judge.
    if (entry.is_mapping() && !entry.as_mapping().contains("transport")) {
      if (const yaml::Value* type = entry.as_mapping().find("type")) {
        // Copied out before remove, since type points into the entry being changed.
        yaml::Value transport = *type;
        // Only a hint: the entry still goes on to read_mcp_server_config, which rejects it, so an
        // sse server logs two warnings.
        if (transport.is_string() && transport.as_string() == "sse") {
          BRELM_WARN(kTarget,
                     "settings.yaml: transport 'sse' is not supported -- use 'http' "
                     "(streamable-http)",
                     {{"server", name.as_string()}});
        }
        entry.as_mapping().remove("type");
        entry.as_mapping().insert("transport", std::move(transport));
      }
    }
    auto r = read_mcp_server_config(entry);
    if (!r) {
      BRELM_WARN(kTarget, "settings.yaml: skipping invalid MCP server entry (others still load)",
                 {{"server", name.as_string()}, {"error", r.error().display()}});
      continue;
    }
    if (auto* stdio = std::get_if<McpStdioConfig>(&r->value)) {
      // The emptiness test guards [0]. For /h/settings.yaml, tools becomes /h/tools, an empty cwd
      // becomes /h/, and /abs is kept.
      if (stdio->cwd && (stdio->cwd->empty() || (*stdio->cwd)[0] != '/')) {
        stdio->cwd = base::utf8_lossy((base_dir / *stdio->cwd).native());
      }
    }
    out.emplace_back(name.as_string(), std::move(*r));
  }
  return out;
}

}  // namespace brelm::config
