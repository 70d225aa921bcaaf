// The configuration steps of the assembly (1 to 4, 6's log settings),
// apart from app.cc's heavy includes.
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "app/app.h"
#include "app/internal/steps.h"
#include "base/escape.h"
#include "log/log.h"

namespace brelm::app {
namespace {

namespace fs = std::filesystem;
using internal::kTarget;

// Matches exact lower-case names: "json" gives kJson, while "JSON" or "" gives nullopt, which
// merge_command_line turns into a warning.
std::optional<config::LogFormat> log_format_named(std::string_view name) {
  if (name == "pretty") return config::LogFormat::kPretty;
  if (name == "json") return config::LogFormat::kJson;
  if (name == "compact") return config::LogFormat::kCompact;
  return std::nullopt;
}

// The switch has no default, so a compiler that checks enum switches can point at a new enumerator
// not handled here. kPretty, and a value outside the enumeration, reach the return at the end.
log::LogFormat to_log_format(config::LogFormat f) {
  switch (f) {
    case config::LogFormat::kJson: return log::LogFormat::json;
    case config::LogFormat::kCompact: return log::LogFormat::compact;
    case config::LogFormat::kPretty: break;
  }
  return log::LogFormat::pretty;
}

// Paths compared component by component: "/a//b/" equals "/a/b".
bool same_path(const fs::path& a, const fs::path& b) {
  // An empty component comes from a trailing slash and is skipped on both sides. The comparison is
  // of text only: no link is followed and no "." removed, so "/a/./b" differs from "/a/b".
  auto ia = a.begin(), ib = b.begin();
  for (;;) {
    while (ia != a.end() && ia->empty()) ++ia;
    while (ib != b.end() && ib->empty()) ++ib;
    // Equal only when both paths end together: for "/a" and "/a/b" the first ends while the second
    // still has "b", so the result is false.
    if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
    if (*ia != *ib) return false;
    ++ia;
    ++ib;
  }
}

}  // namespace

// Fills in console log settings that depend on the subcommand. It has to run before
// merge_command_line, since it overwrites the filter without looking at cli.log_filter; run later,
// it would undo the command line's choice.
void apply_console_defaults(config::Config& config, const Cli& cli, bool filter_from_file,
                            bool format_from_file) {
  if (std::holds_alternative<StdioMode>(cli.mode)) {
    if (!filter_from_file) config.log.filter = "warn";
    if (!format_from_file) config.log.format = config::LogFormat::kCompact;
  } else if (const auto* run = std::get_if<RunMode>(&cli.mode)) {
    // These flags beat a filter from the file, and quiet is tested first, so with both set the
    // filter becomes "error". The format stays as it was for `run`.
    if (run->args.quiet) {
      config.log.filter = "error";
    } else if (run->args.verbose) {
      config.log.filter = "debug";
    } else if (!filter_from_file) {
      config.log.filter = "warn";
    }
  }
}

// Lays the given options over `config`: an absent option leaves the field alone, while the two
// lists are added to and never replaced, so entries from the file stay in force.
void merge_command_line(config::Config& config, const Cli& cli, const ServeArgs& serve,
                        const std::function<void(const std::string&)>& warn) {
  if (serve.port) config.server.port = *serve.port;
  if (serve.host) config.server.host = *serve.host;
  if (serve.cors) config.server.cors_enabled = *serve.cors;
  // Origins are compared as exact strings, so one given twice, or already in the file, is listed
  // once.
  for (const std::string& origin : serve.allow_origin) {
    auto& list = config.server.allowed_origins;
    if (std::find(list.begin(), list.end(), origin) == list.end()) list.push_back(origin);
  }
  for (const fs::path& path : serve.deny_read) {
    auto& list = config.security.extra_deny_read;
    // The list holds strings; same_path turns each into a path, so "/a/b/" is not added when
    // "/a/b" is there.
    const bool known = std::any_of(list.begin(), list.end(),
                                   [&](const std::string& p) { return same_path(p, path); });
    if (!known) list.push_back(path.string());
  }
  // The console filter of the command line wins over the subcommand's
  // defaults, --quiet/--verbose and config.yaml alike.
  if (cli.log_filter) config.log.filter = *cli.log_filter;
  // An unknown name is no error: the format chosen before stays and the start goes on, with the
  // warning handed to the caller's `warn`.
  if (cli.log_format) {
    if (auto format = log_format_named(*cli.log_format)) {
      config.log.format = *format;
    } else {
      warn(fmt::format(
          "warning: unknown log format {} -- ignoring --log-format (expected pretty, json, or "
          "compact)",
          base::quote_debug(*cli.log_format)));
    }
  }
  if (cli.log_file) config.log.file = *cli.log_file;
  if (cli.log_dir) config.paths.log_dir = *cli.log_dir;
  if (cli.session_dir) config.paths.session_dir = *cli.session_dir;
  if (cli.cache_dir) config.paths.cache_dir = *cli.cache_dir;
  if (cli.preset_dir) config.paths.preset_dir = *cli.preset_dir;
}

// Settles the home folder first, then lets the loader read the configuration from it.
// `home_context` is wrapped only around a failure to find the home; a failure of the loader is
// wrapped in "load config".
base::Expected<config::LoadedConfig> load_configuration(const Cli& cli,
                                                        std::string_view home_context) {
  fs::path home;
  if (cli.home) {
    home = *cli.home;
  } else {
    auto found = config::find_brelm_home(config::HomeEnvironment::process());
    if (!found) return base::Fail(base::Error(found.error().message).wrap(home_context));
    home = std::move(*found);
  }
  // A home that is a file would read as an empty one: every route
  // without a key, and no word of the cause.
  std::error_code ec;
  // A home that does not exist passes this test and goes on to the loader. The error_code
  // overloads keep a file system error from throwing.
  if (fs::exists(home, ec) && !fs::is_directory(home, ec)) {
    // The hint names the setting to change: --home if it was given, otherwise the variable if it
    // is set and not empty, otherwise the file itself.
    const char* env = std::getenv("Y_LORN_HOME");
    const std::string named_by = cli.home                          ? "--home must name a folder"
                                 : env != nullptr && *env != '\0' ? "Y_LORN_HOME must name a folder"
                                                                   : "move the file away";
    return base::Fail(base::Error("brelm's home " + home.string() + " is a file, not a folder: " +
                                  named_by + " (brelm makes the folder when it is missing)"));
  }
  config::ConfigLoader loader;
  loader.home = std::move(home);
  loader.config_path = cli.config;
  loader.settings_path = cli.settings;
  auto loaded = std::move(loader).load_with_log_flags();
  if (!loaded) return base::Fail(base::Error(loaded.error().message).wrap("load config"));
  return std::move(*loaded);
}

// Console and file keep separate filters and formats. As merge_command_line changes only the
// console pair, a --log-filter leaves file_filter as configured.
log::LogConfig log_config_of(const config::LogConfig& log) {
  log::LogConfig out;
  out.filter = log.filter;
  out.format = to_log_format(log.format);
  out.file = log.file;
  out.file_filter = log.file_filter;
  out.file_format = to_log_format(log.file_format);
  out.file_max_files = log.file_max_files;
  return out;
}

}  // namespace brelm::app
