// Home resolution with an injected environment, loading both files into the
// configuration record, the change test and the reload steps.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "base/test_files.h"
#include "config/documents.h"
#include "config/loader.h"
#include "config/mcp.h"
#include "log/capture.h"
#include "brelm_test_paths.h"

namespace brelm::config {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = fs::path(BRELM_SOURCE_DIR) / "tests" / "config" / "full";

using base::test::TempDir;

// Stands in for the process in home resolution. A bare FakeEnv has no variables, no account home
// and /w as its working directory, so a test names only what it changes and a relative path comes
// out under /w.
struct FakeEnv {
  std::map<std::string, std::string> vars{};
  std::optional<fs::path> account{};
  std::optional<fs::path> cwd = fs::path("/w");

  HomeEnvironment env() const {
    HomeEnvironment e;
    // The lambdas hold copies of the fields and no reference to this object. FakeEnv{}.env() is
    // called on a temporary that is gone before the loader uses them, so capturing this would
    // leave them dangling.
    e.variable = [vars = vars](const std::string& n) -> std::optional<std::string> {
      auto it = vars.find(n);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    e.account_home = [account = account] { return account; };
    e.working_dir = [cwd = cwd]() -> base::Result<fs::path, base::Error> {
      if (!cwd) return base::Fail(base::Error("current directory: No such file or directory"));
      return *cwd;
    };
    return e;
  }
};

// Matches the whole message, not a part of it. After rewording a log text, change it here too: a
// test that expects no event would go on passing with the old wording.
std::vector<log::CapturedEvent> events_with(const log::ScopedCapture& capture,
                                            std::string_view message) {
  std::vector<log::CapturedEvent> out;
  for (auto& e : capture.events()) {
    if (e.message == message) out.push_back(e);
  }
  return out;
}

// Walks the order of find_brelm_home: the variable, the data folder, the account home, and at last
// the error. The expected folders are those of the branch for platforms other than Apple's.
TEST(Home, Resolution) {
  EXPECT_EQ(home_variable_name(), "Y_LORN_HOME");
  struct Case {
    std::string name;
    FakeEnv env;
    std::string want;  // a path, or "error: <message>"
  };
  // An empty variable gives /w/ and not /w, because joining an empty path appends a separator. A
  // relative XDG_DATA_HOME falls through to HOME, and an empty HOME to the account database. With
  // no working directory, rel comes back as it went in.
  const Case cases[] = {
      {"relative variable", {.vars = {{"Y_LORN_HOME", "rel/dir"}, {"HOME", "/u"}}}, "/w/rel/dir"},
      {"absolute variable", {.vars = {{"Y_LORN_HOME", "/abs"}}}, "/abs"},
      {"empty variable is set", {.vars = {{"Y_LORN_HOME", ""}}}, "/w/"},
      {"HOME", {.vars = {{"HOME", "/Users/u"}}}, "/Users/u/.local/share/Y-Lorn/brelm"},
      {"XDG_DATA_HOME", {.vars = {{"HOME", "/u"}, {"XDG_DATA_HOME", "/xdg"}}},
       "/xdg/Y-Lorn/brelm"},
      {"relative XDG_DATA_HOME ignored", {.vars = {{"HOME", "/u"}, {"XDG_DATA_HOME", "xdg"}}},
       "/u/.local/share/Y-Lorn/brelm"},
      {"account database", {.vars = {{"HOME", ""}}, .account = fs::path("/home/acct")},
       "/home/acct/.local/share/Y-Lorn/brelm"},
      {"nothing", {.vars = {{"HOME", ""}}},
       "error: could not resolve brelm home: user home directory not resolvable"},
      {"no working directory", {.vars = {{"Y_LORN_HOME", "rel"}}, .cwd = std::nullopt}, "rel"},
  };
  for (const Case& c : cases) {
    auto r = find_brelm_home(c.env.env());
    std::string got = r ? r->string() : "error: " + r.error().message;
    EXPECT_EQ(got, c.want) << c.name;
  }
  // Nothing is created on the way.
  EXPECT_FALSE(fs::exists("/Users/u/.local/share/Y-Lorn/brelm"));
}

// Every home a user's brelm may use, the active one first, each once.
TEST(Home, EveryHomeOfTheUser) {
  struct Case {
    std::string name;
    std::string active;
    FakeEnv env;
    std::vector<fs::path> want;
  };
  // The default in use is listed once although it is added twice. /else/ loses its trailing
  // separator in normalizing. With all three sources set the order is active, variable, default:
  // /else, /w/ci/h, /x/Y-Lorn/brelm. An empty variable adds nothing, and without a user home there
  // is no default to add.
  const Case cases[] = {
      {"default in use", "/u/.local/share/Y-Lorn/brelm", {.vars = {{"HOME", "/u"}}},
       {"/u/.local/share/Y-Lorn/brelm"}},
      {"--home elsewhere", "/else/", {.vars = {{"HOME", "/u"}}}, {"/else", "/u/.local/share/Y-Lorn/brelm"}},
      {"variable and XDG", "/else", {.vars = {{"HOME", "/u"}, {"Y_LORN_HOME", "ci/h"}, {"XDG_DATA_HOME", "/x"}}},
       {"/else", "/w/ci/h", "/x/Y-Lorn/brelm"}},
      {"empty variable", "rel", {.vars = {{"HOME", "/u"}, {"Y_LORN_HOME", ""}}},
       {"/w/rel", "/u/.local/share/Y-Lorn/brelm"}},
      {"no user home", "/else", {.vars = {{"HOME", ""}}}, {"/else"}},
  };
  for (const Case& c : cases) EXPECT_EQ(user_brelm_homes(c.active, c.env.env()), c.want) << c.name;
}

// The home variable is refused when it is empty or names the workspace
// itself, however it spells it; another folder, or none, is taken.
TEST(Home, AVariableThatWouldMakeTheWorkspaceTheHomeIsRefused) {
  struct Case {
    std::string name;
    FakeEnv env;
    fs::path workspace;
    std::string says;  // "" for no refusal
  };
  // p/../p/ is anchored to /w/p/../p/, then normalized and stripped to /w/p, which equals the
  // workspace. The workspace p is anchored the same way, but the message shows it as given. A home
  // inside the workspace or above it is a different folder and passes. None of these folders has
  // to exist for the comparison.
  const Case cases[] = {
      {"unset", {.vars = {{"HOME", "/u"}}}, "/w", ""},
      {"empty", {.vars = {{"Y_LORN_HOME", ""}}}, "/elsewhere", "Y_LORN_HOME is set but empty"},
      {"the working folder", {.vars = {{"Y_LORN_HOME", "."}}}, "/w", "Y_LORN_HOME names the workspace /w"},
      {"relative, to the workspace", {.vars = {{"Y_LORN_HOME", "p/../p/"}}}, "/w/p", "names the workspace"},
      {"the workspace given relative", {.vars = {{"Y_LORN_HOME", "/w/p"}}}, "p", "names the workspace p"},
      {"a folder inside the workspace", {.vars = {{"Y_LORN_HOME", "/w/.brelm"}}}, "/w", ""},
      {"a folder holding the workspace", {.vars = {{"Y_LORN_HOME", "/w"}}}, "/w/p", ""},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> why = home_variable_refusal(c.env.env(), c.workspace);
    if (c.says.empty()) {
      EXPECT_FALSE(why) << c.name << ": " << why.value_or("");
    } else {
      // value_or turns a missing refusal into an empty text, in which the phrase cannot be found,
      // so this line fails both on no refusal and on the wrong one.
      EXPECT_NE(why.value_or("").find(c.says), std::string::npos) << c.name << ": " << why.value_or("");
    }
  }
}

// With no working directory the variable still wins: the path stays rel, one warning tells why,
// and the debug event for the variable is logged as well.
TEST(Home, ResolutionEvents) {
  log::ScopedCapture capture;
  FakeEnv env{.vars = {{"Y_LORN_HOME", "rel"}}, .cwd = std::nullopt};
  (void)find_brelm_home(env.env());
  auto warn = events_with(
      capture, "relative home could not be anchored to the working directory -- using it as-is");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].field("home"), "rel");
  EXPECT_EQ(events_with(capture, "resolved brelm home from Y_LORN_HOME").size(), 1u);
}

// Sets home, so find_brelm_home is not reached and the files are looked for in the test's own
// folder. The fake environment keeps the developer's variables and working directory out of the
// result.
ConfigLoader loader_for(const TempDir& dir) {
  ConfigLoader l;
  l.home = dir.path();
  l.env = FakeEnv{}.env();
  return l;
}

TEST(Load, NoFilesGivesEveryDefault) {
  TempDir dir;
  log::ScopedCapture capture;
  auto r = loader_for(dir).load_with_log_flags();
  ASSERT_TRUE(r) << r.error().message;
  // Config{} alone is not the expected record: its paths depend on the home, so they are set
  // before the whole record is compared.
  Config want;
  want.paths = PathsConfig::under(dir.path());
  // The files it was read from, whether they exist or not.
  want.paths.read_from = {dir.path() / "config.yaml", dir.path() / "settings.yaml"};
  EXPECT_EQ(r->config, want);
  EXPECT_FALSE(r->log_filter_from_file);
  EXPECT_FALSE(r->log_format_from_file);
  EXPECT_EQ(events_with(capture, "file not found, using defaults").size(), 2u);
}

// Present but empty files go through the parser instead of the missing-file branch. The values
// come out the same, so the absent debug event is what tells the two apart.
TEST(Load, EmptyAndCommentOnlyFilesGiveDefaultsWithoutEvents) {
  TempDir dir;
  dir.write("config.yaml", "");
  dir.write("settings.yaml", "# nothing here\n\n# yet\n");
  log::ScopedCapture capture;
  auto r = loader_for(dir).load_with_log_flags();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->config.code_mode, CodeModeConfig{});
  EXPECT_TRUE(events_with(capture, "file not found, using defaults").empty());
}

// Both files are named explicitly, so the temporary home stays without any. Fixtures and
// expectations belong together: a value changed there has to be changed here.
TEST(Load, EverySectionFromFixtures) {
  TempDir dir;
  ConfigLoader l = loader_for(dir);
  l.config_path = kFixtures / "config.yaml";
  l.settings_path = kFixtures / "settings.yaml";
  log::ScopedCapture capture;
  auto r = std::move(l).load_with_log_flags();
  ASSERT_TRUE(r) << r.error().message;
  const Config& c = r->config;
  EXPECT_TRUE(r->log_filter_from_file);
  EXPECT_TRUE(r->log_format_from_file);

  // config.yaml
  EXPECT_EQ(c.paths.home, "/data/brelm");
  EXPECT_EQ(c.paths.session_dir, "/data/brelm/sessions");
  // The file named on the command line, not config.yaml's: the one read.
  EXPECT_EQ(c.paths.settings_file, kFixtures / "settings.yaml");
  EXPECT_EQ(c.paths.log_dir, "/var/log/brelm");
  EXPECT_EQ(c.server.host, "0.0.0.0");
  EXPECT_EQ(c.server.port, 8081);
  EXPECT_EQ(c.server.max_body_size, 1048576u);
  EXPECT_TRUE(c.server.cors_enabled);
  EXPECT_EQ(c.server.cors_allowed_origins, (std::vector<std::string>{"https://a.example"}));
  EXPECT_EQ(c.server.allowed_origins.size(), 2u);
  EXPECT_FALSE(c.persistence.crash_repair);
  EXPECT_EQ(c.log, (LogConfig{"info", "trace", 3, false, LogFormat::kCompact, LogFormat::kPretty}));
  EXPECT_EQ(c.intervals, (IntervalsConfig{1, 60, 1, 7}));
  EXPECT_EQ(c.credentials, fs::path("/secrets/creds.yaml"));
  // The leading space survives: a value that is not blank is taken as written. One made of blanks
  // alone reads as unset, which PathsAndFlags checks.
  EXPECT_EQ(c.network.extra_ca_file, fs::path(" /etc/ssl/extra.pem"));
  EXPECT_TRUE(c.network.insecure_skip_tls_verify);

  // settings.yaml
  ASSERT_EQ(c.llm_providers.size(), 2u);
  EXPECT_EQ(c.llm_providers[0].id, "local");
  EXPECT_EQ(c.llm_providers[0].retry_policy, (RetryPolicyConfig{RetryMode::kAlways, 10}));
  EXPECT_EQ(c.llm_providers[1].prompt_cache_ttl, "5m");
  EXPECT_EQ(c.security.sandbox_mode, SandboxMode::kReadOnly);
  EXPECT_EQ(c.security.approval_policy, ApprovalPolicy::kNever);
  EXPECT_EQ(c.security.mcp_tools_approval, McpToolsApproval::kAllow);
  EXPECT_EQ(c.security.extra_deny_read, (std::vector<std::string>{"~/.ssh"}));
  EXPECT_EQ(c.tool_system.parallel_pool_size, 1u);
  EXPECT_EQ(c.tool_system.timeout_secs, 0u);
  EXPECT_FALSE(c.context.compaction_auto);
  EXPECT_FALSE(c.system_prompt.include_harness_identity);
  EXPECT_FALSE(c.system_prompt.include_runtime_context);
  EXPECT_EQ(c.web_search, (WebSearchConfig{5, 2, WebSearchBackendYaml::kTavily, true}));
  EXPECT_EQ(c.code_mode.tool_mode, ToolMode::kCodeOnly);
  EXPECT_EQ(c.code_mode.host_path, fs::path("/opt/code-host"));
  EXPECT_EQ(c.code_mode.limits, (CodeModeLimits{16, 600, 600, 100000}));
  EXPECT_EQ(c.code_mode.tools.allow, (std::vector<std::string>{" fs.*"}));
  EXPECT_TRUE(c.code_mode.allow_unconfined);
  EXPECT_TRUE(c.session_title.all_prompts);
  EXPECT_EQ(c.telemetry.backend, TelemetryBackend::kHttp);
  EXPECT_EQ(c.telemetry.resolved_endpoint(), "https://t.example");
  EXPECT_EQ(c.subagent.max_depth, 3u);
  EXPECT_FALSE(c.subagent.continuable());
  EXPECT_EQ(c.agent_loop.max_steps_per_turn, 50u);
  EXPECT_EQ(c.agent_loop.max_background_turns_per_run, 7u);
  EXPECT_EQ(c.bash_env.env_forward, (std::vector<std::string>{"PATH", "LANG"}));
  EXPECT_EQ(c.shell.pwsh_path, fs::path("/usr/bin/pwsh"));
  EXPECT_TRUE(c.todo.allow_parallel_in_progress);

  // Periods of 0 and a pool of 0 read as 1, with one warning each.
  int zero_warnings = 0;
  for (auto& e : capture.events()) {
    if (e.level == log::Level::warn && e.message.ends_with("is 0 -- using 1")) ++zero_warnings;
  }
  EXPECT_EQ(zero_warnings, 3);
  EXPECT_EQ(events_with(capture, "settings.yaml mcp section failed to parse -- ignoring it").size(),
            0u);
}

TEST(Load, Failures) {
  struct Case {
    std::string name;
    std::string config_text;    // "" = no file, "<dir>" = a directory
    std::string settings_text;
    std::string want;  // message with <home> for the directory
  };
  // Columns count from 1: in "server: [" the bracket is the ninth character, and after two spaces
  // of indent the number of port starts at column 9; 70000 is above the u16 limit of 65535. With
  // both files broken the load returns before it reads settings.yaml. heap_mb: 8 is out of range
  // too, but yield_time_ms is the one reported. The directory passes stat and fails in read.
  const Case cases[] = {
      {"settings with two documents", "", "llm: {}\n---\nllm: {}\n",
       "yaml parse error in <home>/settings.yaml: deserializing from YAML containing more than "
       "one document is not supported"},
      {"config.yaml is a directory", "<dir>", "",
       "io error reading <home>/config.yaml: Is a directory"},
      {"config first when both are broken", "server: [", "llm: [",
       "yaml parse error in <home>/config.yaml: server: invalid type: sequence, expected struct "
       "ServerYaml at line 1 column 9"},
      {"not UTF-8", "server: {host: \"\xff\"}\n", "",
       "io error reading <home>/config.yaml: stream did not contain valid UTF-8"},
      {"code mode out of range", "", "code_mode: {limits: {heap_mb: 8}, yield_time_ms: 50}\n",
       "<home>/settings.yaml: invalid code_mode.yield_time_ms: 50 is out of range [100, 600000]"},
      {"bad port", "server:\n  port: 70000\n", "",
       "yaml parse error in <home>/config.yaml: server.port: invalid value: integer `70000`, "
       "expected u16 at line 2 column 9"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    if (c.config_text == "<dir>") {
      fs::create_directory(dir.path() / "config.yaml");
    } else if (!c.config_text.empty()) {
      dir.write("config.yaml", c.config_text);
    }
    if (!c.settings_text.empty()) dir.write("settings.yaml", c.settings_text);
    auto r = loader_for(dir).load_with_log_flags();
    ASSERT_FALSE(r) << c.name;
    std::string want = c.want;
    // 6 is the length of the home marker. An expected text has to contain it, since find would
    // otherwise give npos and replace would throw; only its first occurrence is replaced.
    want.replace(want.find("<home>"), 6, dir.path().string());
    EXPECT_EQ(r.error().message, want) << c.name;
  }
}

// The file sets wall_secs alone, so 30 is compared with the default cpu_secs of 60 and refused.
// The test looks at the typed fields behind the message, then at the debug text, where the inner
// error is printed with its own name and fields.
TEST(Load, ErrorVariants) {
  TempDir dir;
  dir.write("settings.yaml", "code_mode: {limits: {wall_secs: 30}}\n");
  auto r = loader_for(dir).load_with_log_flags();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ConfigError::Kind::kCodeMode);
  EXPECT_EQ(r.error().path, dir.path() / "settings.yaml");
  EXPECT_EQ(r.error().code_mode,
            (CodeModeError{"limits.wall_secs", "30 must be >= limits.cpu_secs (60)"}));
  EXPECT_EQ(r.error().debug_string(),
            "CodeMode { path: \"" + (dir.path() / "settings.yaml").string() +
                "\", source: CodeModeError { field: \"limits.wall_secs\", message: \"30 must be "
                ">= limits.cpu_secs (60)\" } }");

  ConfigLoader nohome;
  // The loader's home is unset, HOME is empty and the account has none, so the load ends before
  // any file is looked for.
  nohome.env = FakeEnv{.vars = {{"HOME", ""}}}.env();
  auto h = std::move(nohome).load_with_log_flags();
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().kind, ConfigError::Kind::kHomeResolution);
  EXPECT_EQ(h.error().debug_string(), "HomeResolution(\"user home directory not resolvable\")");
}

TEST(Load, PathsAndFlags) {
  TempDir dir;
  // The home in config.yaml moves the recorded paths to /data, while read_from keeps the files
  // that were looked for. Only filter is written under log, so one flag is true and the format
  // keeps its default. An extra_ca_file of three spaces counts as none.
  dir.write("config.yaml", "paths: {home: /data}\nlog: {filter: debug}\nnetwork: {extra_ca_file: '   '}\n");
  dir.write("settings.yaml", "code_mode: {yield_time_ms: 100}\n");
  auto r = loader_for(dir).load_with_log_flags();
  ASSERT_TRUE(r) << r.error().message;
  PathsConfig data = PathsConfig::under("/data");
  data.read_from = {dir.path() / "config.yaml", dir.path() / "settings.yaml"};
  EXPECT_EQ(r->config.paths, data);
  EXPECT_TRUE(r->log_filter_from_file);
  EXPECT_FALSE(r->log_format_from_file);
  EXPECT_EQ(r->config.log.format, LogFormat::kPretty);
  EXPECT_FALSE(r->config.network.extra_ca_file.has_value());
  // The settings file read is the one under the loader's home.
  EXPECT_EQ(r->config.code_mode.yield_time_ms, 100u);

  // Relative home, absolute files: x is anchored to /w, settings_file keeps the path given, and
  // the missing none.yaml means defaults, so the home in the record comes from the loader.
  ConfigLoader rel;
  rel.home = fs::path("x");
  rel.env = FakeEnv{}.env();
  rel.settings_path = dir.path() / "settings.yaml";
  rel.config_path = dir.path() / "none.yaml";
  auto a = std::move(rel).load_with_log_flags();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->config.paths.home, "/w/x");
  EXPECT_EQ(a->config.paths.settings_file, dir.path() / "settings.yaml");

  // A relative --settings is the file where the command was given, for
  // every later reader and writer.
  ConfigLoader given;
  given.home = dir.path();
  given.env = FakeEnv{}.env();
  // Joined to /w and normalized by text alone, mine/../own.yaml is recorded as /w/own.yaml. The
  // test writes no such file, and the load still succeeds because a missing one means defaults.
  given.settings_path = fs::path("mine") / ".." / "own.yaml";
  auto g = std::move(given).load_with_log_flags();
  ASSERT_TRUE(g) << g.error().message;
  EXPECT_EQ(g->config.paths.settings_file, "/w/own.yaml");
}

// ---- settings resolution -----------------------------------------------------------------

TEST(Resolve, CodeModeChecks) {
  struct Case {
    std::string_view yaml;
    std::string_view want;  // "" = accepted
  };
  // Values next to a limit show that the ends are included: 99 fails, 100 and 600000 pass, 600001
  // fails. wall_secs: 30 fails against the default cpu_secs of 60, while cpu_secs: 600 passes
  // alone, so the default wall_secs is at least 600. A pattern of blanks counts as empty, but ' x'
  // with its leading space is accepted.
  static constexpr Case kCases[] = {
      {"code_mode: {yield_time_ms: 99}", "invalid code_mode.yield_time_ms: 99 is out of range [100, 600000]"},
      {"code_mode: {yield_time_ms: 100}", ""},
      {"code_mode: {yield_time_ms: 600000}", ""},
      {"code_mode: {yield_time_ms: 600001}",
       "invalid code_mode.yield_time_ms: 600001 is out of range [100, 600000]"},
      {"code_mode: {max_output_tokens: 99}",
       "invalid code_mode.max_output_tokens: 99 is out of range [100, 200000]"},
      {"code_mode: {max_output_tokens: 200001}",
       "invalid code_mode.max_output_tokens: 200001 is out of range [100, 200000]"},
      {"code_mode: {limits: {heap_mb: 15}}", "invalid code_mode.limits.heap_mb: 15 is out of range [16, 1024]"},
      {"code_mode: {limits: {heap_mb: 1025}}",
       "invalid code_mode.limits.heap_mb: 1025 is out of range [16, 1024]"},
      {"code_mode: {limits: {cpu_secs: 0}}", "invalid code_mode.limits.cpu_secs: 0 is out of range [1, 600]"},
      {"code_mode: {limits: {cpu_secs: 600}}", ""},
      {"code_mode: {limits: {max_nested_calls: 0}}",
       "invalid code_mode.limits.max_nested_calls: 0 is out of range [1, 100000]"},
      {"code_mode: {limits: {wall_secs: 30}}",
       "invalid code_mode.limits.wall_secs: 30 must be >= limits.cpu_secs (60)"},
      {"code_mode: {limits: {heap_mb: 8}, yield_time_ms: 50}",
       "invalid code_mode.yield_time_ms: 50 is out of range [100, 600000]"},
      {"code_mode: {tools: {deny: ['  ']}}", "invalid code_mode.tools.deny: empty glob pattern"},
      {"code_mode: {tools: {allow: ['']}}", "invalid code_mode.tools.allow: empty glob pattern"},
      {"code_mode: {tools: {deny: [' x']}}", ""},
      {"code_mode: {}", ""},
  };
  for (const Case& c : kCases) {
    auto doc = read_settings_text(c.yaml);
    ASSERT_TRUE(doc) << c.yaml;
    auto r = resolve_code_mode(*doc);
    EXPECT_EQ(r ? std::string() : r.error().display(), c.want) << c.yaml;
  }
}

TEST(Resolve, SettingsDefaults) {
  struct Case {
    std::string_view yaml;
    std::function<bool(const Config&)> check;
  };
  // Short documents, some with just an empty section, show what the omitted fields become. An
  // endpoint by itself does not switch telemetry away from local, and providers stay in file
  // order, b before a.
  const Case cases[] = {
      {"session_title: {cadence: first-prompt}", [](const Config& c) { return !c.session_title.all_prompts; }},
      {"subagent: {background_mode: one-shot}", [](const Config& c) { return !c.subagent.continuable(); }},
      {"subagent: {}", [](const Config& c) { return c.subagent.continuable() && c.subagent.max_depth == 1; }},
      {"web_search: {}", [](const Config& c) { return c.web_search == WebSearchConfig{}; }},
      // The default backend named: the user asked for it.
      {"web_search: {backend: server_tools}",
       [](const Config& c) {
         return c.web_search.backend == WebSearchBackendYaml::kServerTools && c.web_search.backend_chosen;
       }},
      {"context: {}", [](const Config& c) { return c.context.compaction_auto; }},
      {"context: {compaction: {}}", [](const Config& c) { return c.context.compaction_auto; }},
      {"telemetry: {endpoint: x}",
       [](const Config& c) { return c.telemetry.backend == TelemetryBackend::kLocal; }},
      {"llm: {providers: [{id: b}, {id: a}]}",
       [](const Config& c) { return c.llm_providers.size() == 2 && c.llm_providers[0].id == "b"; }},
  };
  for (const Case& c : cases) {
    auto doc = read_settings_text(c.yaml);
    ASSERT_TRUE(doc) << c.yaml;
    Config config;
    ASSERT_TRUE(apply_settings(*doc, config)) << c.yaml;
    EXPECT_TRUE(c.check(config)) << c.yaml;
  }
}

// ---- reload --------------------------------------------------------------------------------

void set_mtime(const fs::path& p, time_t secs, long nanos) {
  // utimensat takes the access time first and the modification time second; file_fingerprint looks
  // at the second alone. Setting it by hand spares the test from waiting for the clock to move.
  struct timespec times[2] = {{secs, nanos}, {secs, nanos}};
  // In a helper, ASSERT returns from the helper alone; the calling test goes on with the failure
  // recorded.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST(Reload, Fingerprint) {
  TempDir dir;
  EXPECT_EQ(file_fingerprint(dir.path() / "settings.yaml"), std::nullopt);
  fs::path p = dir.write("settings.yaml", "todo: {}\n");
  set_mtime(p, 1700000000, 5);
  auto a = file_fingerprint(p);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (ConfigFileFingerprint{1700000000, 5, 9}));
  set_mtime(p, 1700000000, 6);  // the time alone
  auto b = file_fingerprint(p);
  EXPECT_NE(a, b);
  dir.write("settings.yaml", "todo: {} # longer\n");
  // Writing moved the modification time, so it is set back to the same value; now the length alone
  // differs, 18 bytes after 9.
  set_mtime(p, 1700000000, 6);  // the length alone
  auto c = file_fingerprint(p);
  EXPECT_NE(b, c);
  EXPECT_EQ(c->length, 18u);
}

// Runs the five steps against one file in three states: missing, one section out of range, and
// broken syntax.
TEST(Reload, SectionSteps) {
  TempDir dir;
  fs::path p = dir.path() / "settings.yaml";
  // A missing file: the defaults, not an error.
  {
    log::ScopedCapture capture;
    EXPECT_EQ(*reload_web_search(p), WebSearchConfig{});
    EXPECT_EQ(*reload_code_mode(p), CodeModeConfig{});
    EXPECT_TRUE(reload_llm_settings(p)->empty());
    EXPECT_EQ(*reload_default_model(p), std::nullopt);
    EXPECT_TRUE(reload_mcp_settings(p)->empty());
    // Each step reads the file anew and logs its own event, hence five and not one.
    EXPECT_EQ(events_with(capture, "file not found, using defaults").size(), 5u);
  }
  // yield_time_ms: 50 is well-formed YAML and fails in resolving alone, so it stops
  // reload_code_mode and not the steps for the other sections of the same file.
  dir.write("settings.yaml",
            "web_search: {backend: off}\ncode_mode: {yield_time_ms: 50}\n"
            "llm: {providers: [{id: a}], default: {provider: a, model: m}}\n");
  auto ws = reload_web_search(p);
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->backend, WebSearchBackendYaml::kOff);
  auto cm = reload_code_mode(p);
  ASSERT_FALSE(cm);
  EXPECT_EQ(cm.error().kind, ConfigError::Kind::kCodeMode);
  EXPECT_EQ(cm.error().path, p);
  EXPECT_EQ(cm.error().code_mode,
            (CodeModeError{"yield_time_ms", "50 is out of range [100, 600000]"}));
  EXPECT_EQ(reload_llm_settings(p)->at(0).id, "a");
  EXPECT_EQ(**reload_default_model(p), (ModelSelection{"a", "m", std::nullopt}));

  // A syntax error anywhere fails every step alike.
  dir.write("settings.yaml", "todo: {}\nweb_search: [\n");
  EXPECT_EQ(reload_web_search(p).error().kind, ConfigError::Kind::kYaml);
  EXPECT_EQ(reload_code_mode(p).error().kind, ConfigError::Kind::kYaml);
  EXPECT_EQ(reload_llm_settings(p).error().kind, ConfigError::Kind::kYaml);
  EXPECT_EQ(reload_default_model(p).error().kind, ConfigError::Kind::kYaml);
  EXPECT_EQ(reload_mcp_settings(p).error().kind, ConfigError::Kind::kYaml);
}

TEST(Reload, McpEntryByEntry) {
  struct Case {
    std::string name;
    std::string yaml;
    std::vector<std::string> servers;   // names returned, in file order
    std::vector<std::string> warnings;  // messages, in order
  };
  const std::string skip = "settings.yaml: skipping invalid MCP server entry (others still load)";
  // A wrong shape warns; an absent or null section does not. ftp is an unknown transport, so bad
  // is dropped while zeta and alpha keep their file order. The key 1 is read as a number, not a
  // string. type: streamable-http is taken over as transport without a warning. sse warns twice:
  // once with the hint, once when the entry reader refuses it.
  const Case cases[] = {
      {"mcp is a list", "mcp: [a]\n", {}, {"settings.yaml: 'mcp' is not a mapping -- ignoring MCP section"}},
      {"servers is a list", "mcp: {servers: [a]}\n", {},
       {"settings.yaml: 'mcp.servers' is not a mapping -- ignoring MCP servers"}},
      {"no mcp", "todo: {}\n", {}, {}},
      {"null servers", "mcp: {servers: ~}\n", {}, {}},
      {"one bad entry",
       "mcp:\n  servers:\n    zeta: {transport: stdio, command: z}\n    bad: {transport: ftp}\n"
       "    alpha: {transport: http, url: u}\n",
       {"zeta", "alpha"}, {skip}},
      {"non-string name", "mcp:\n  servers:\n    1: {transport: stdio, command: z}\n", {},
       {"settings.yaml: non-string server name in mcp.servers -- skipped"}},
      {"older type key", "mcp:\n  servers:\n    h: {type: streamable-http, url: u}\n", {"h"}, {}},
      {"sse", "mcp:\n  servers:\n    s: {type: sse, url: u}\n", {},
       {"settings.yaml: transport 'sse' is not supported -- use 'http' (streamable-http)", skip}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    fs::path p = dir.write("settings.yaml", c.yaml);
    log::ScopedCapture capture;
    auto r = reload_mcp_settings(p);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    std::vector<std::string> names;
    for (auto& [name, entry] : *r) names.push_back(name);
    EXPECT_EQ(names, c.servers) << c.name;
    // Only warnings are collected, in order, so events of other levels do not disturb the
    // comparison.
    std::vector<std::string> warnings;
    for (auto& e : capture.events()) {
      if (e.level == log::Level::warn) warnings.push_back(e.message);
    }
    EXPECT_EQ(warnings, c.warnings) << c.name;
    // The table compares messages alone; this case also looks at the fields, which carry the
    // entry's name and the reason.
    if (c.name == "one bad entry") {
      auto events = events_with(capture, skip);
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].field("server"), "bad");
      EXPECT_EQ(events[0].field("error"),
                "unknown variant `ftp`, expected one of `stdio`, `http`, `streamable-http`, "
                "`streamable_http`");
    }
  }
}

// The file lies in h, one level below the temporary folder, so a cwd joined to another base, such
// as the process's working directory, would show.
TEST(Reload, McpRelativeWorkingDirectory) {
  TempDir dir;
  fs::path p = dir.write("h/settings.yaml",
                         "mcp:\n  servers:\n    a: {transport: stdio, command: x, cwd: tools}\n"
                         "    b: {transport: stdio, command: x, cwd: /abs}\n"
                         "    c: {transport: stdio, command: x, cwd: ''}\n");
  auto r = reload_mcp_settings(p);
  ASSERT_TRUE(r);
  // Picks entries by position, relying on file order; std::get throws if the entry is not a stdio
  // one.
  auto cwd = [&](size_t i) { return *std::get<McpStdioConfig>((*r)[i].second.value).cwd; };
  EXPECT_EQ(cwd(0), (dir.path() / "h" / "tools").string());
  EXPECT_EQ(cwd(1), "/abs");
  // An empty cwd is joined too and gives the settings folder with a trailing separator.
  EXPECT_EQ(cwd(2), (dir.path() / "h" / "").string());
}

}  // namespace
}  // namespace brelm::config
