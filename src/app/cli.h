// The parsed command line: the global options and the chosen subcommand with
// its own options. The executable's parser fills these records
// (src/cmd/brelm/command_line.h); the service graph assembly reads them.
// Plain values: an absent option is simply not given, and its consumer takes
// the value from config.yaml or the compiled default.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "log/format.h"

namespace brelm::app {

// How browsers and desktop apps authenticate to the server.
enum class SessionAuthMode : std::uint8_t {
  kCookie,  // signed browser cookie, its key made at each start
  kToken,   // the launch token alone; no signing key on disk
};

// The options of `serve` and `web`; `stdio` and `run` use a default-built one.
struct ServeArgs {
  std::optional<std::uint16_t> port;
  std::optional<std::string> host;
  std::optional<bool> cors;
  std::vector<std::string> allow_origin;
  std::optional<std::string> launch_token;
  bool no_auth = false;
  SessionAuthMode session_auth = SessionAuthMode::kCookie;
  std::vector<std::filesystem::path> deny_read;
  bool insecure_tls = false;
  bool lifetime_stdin = false;
  bool for_tui = false;  // started by the terminal UI as its server
  std::optional<std::filesystem::path> dist_dir;
  friend bool operator==(const ServeArgs&, const ServeArgs&) = default;
};

struct RunArgs {
  std::optional<std::string> prompt;  // absent or "-": read standard input
  std::optional<std::string> model;   // "provider/model" or a bare model id
  std::optional<std::string> reasoning_effort;
  bool quiet = false;
  bool verbose = false;
  friend bool operator==(const RunArgs&, const RunArgs&) = default;
};

struct TuiArgs {
  std::optional<std::string> session;
  bool continue_session = false;  // --continue
  std::optional<std::string> model;
  friend bool operator==(const TuiArgs&, const TuiArgs&) = default;
};

struct TraceArgs {
  std::string session_id;
  std::optional<std::filesystem::path> out;
  friend bool operator==(const TraceArgs&, const TraceArgs&) = default;
};

// The subcommands, one alternative each, in the order help lists them.
struct ServeMode {
  ServeArgs args;
  friend bool operator==(const ServeMode&, const ServeMode&) = default;
};
struct StdioMode {
  friend bool operator==(const StdioMode&, const StdioMode&) = default;
};
struct RunMode {
  RunArgs args;
  friend bool operator==(const RunMode&, const RunMode&) = default;
};
struct WebMode {
  ServeArgs args;
  friend bool operator==(const WebMode&, const WebMode&) = default;
};
struct SetupMode {
  friend bool operator==(const SetupMode&, const SetupMode&) = default;
};
struct TuiMode {
  TuiArgs args;
  friend bool operator==(const TuiMode&, const TuiMode&) = default;
};
struct TraceMode {
  TraceArgs args;
  friend bool operator==(const TraceMode&, const TraceMode&) = default;
};
using Mode = std::variant<ServeMode, StdioMode, RunMode, WebMode, SetupMode, TuiMode, TraceMode>;

struct Cli {
  std::optional<std::filesystem::path> home;
  std::optional<std::filesystem::path> config;
  std::optional<std::filesystem::path> settings;
  std::optional<std::filesystem::path> workspace;
  std::optional<std::string> log_filter;
  std::optional<std::string> log_format;
  std::optional<log::ColourChoice> color;  // --color
  std::optional<bool> log_file;
  std::optional<std::filesystem::path> log_dir;
  std::optional<std::filesystem::path> session_dir;
  std::optional<std::filesystem::path> cache_dir;
  std::optional<std::filesystem::path> preset_dir;
  Mode mode = StdioMode{};
  friend bool operator==(const Cli&, const Cli&) = default;
};

}  // namespace brelm::app
