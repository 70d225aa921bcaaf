/*
 * Checks the start-up assembly and the helpers around it: the merge of console settings, the
 * server's request checks, supervised background tasks and the search for stale routes. The
 * assembly tests write a home into a temporary directory, run build_app_state to its end on a real
 * runtime, then look at the returned bundle or wait for its background tasks to act. They declare
 * the directory first, the runtime next and the bundle last, so that destruction in reverse order
 * drops the services while their runtime still exists. Smaller pieces are called directly, over
 * tables of cases where several inputs share one check.
 */
#include "app/app.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "async/channel.h"
#include "async/runtime.h"
#include "async/test_support.h"
#include "app/helpers.h"
#include "app/server_state.h"
#include "app/shutdown.h"
#include "app/supervised.h"
#include "auth/file_store.h"
#include "base/test_files.h"
#include "actor/registry.h"
#include "agent/machine.h"
#include "llm/request.h"
#include "prompt/registry.h"
#include "log/capture.h"
#include "mcp/manager.h"
#include "mcp/project_hub.h"
#include "mcp_client/stdio_transport.h"
#include "mcp_client/test_peers.h"
#include "persistence/factory.h"
#include "persistence/session_log.h"
#include "protocol/message.h"
#include "protocol/naming.h"
#include "protocol/session.h"
#include "routes/registry.h"
#include "server/auth.h"
#include "subagents/deferred_spawner.h"
#include "tests/support/scripted_provider.h"
#include "tools/registry.h"
#include "turn_runner/inbox.h"
#include "turn_runner/turn_runner.h"

namespace brelm::app {
namespace {

// Leaves home and workspace unset, so a caller that goes on to build the services has to fill them
// in. Both flags may be true at once; the table below expects quiet to win then.
Cli run_cli(bool quiet, bool verbose, std::optional<std::string> log_filter = std::nullopt) {
  Cli cli;
  RunArgs args;
  args.quiet = quiet;
  args.verbose = verbose;
  cli.mode = RunMode{args};
  cli.log_filter = std::move(log_filter);
  return cli;
}

// `run --quiet` over `home` and `workspace`, without the log file. The
// home's built-in presets point at loopback, so their model fetch asks no
// public endpoint.
Cli quiet_run_cli(const std::filesystem::path& home, const std::filesystem::path& workspace) {
  // An ASSERT cannot be used in a function that returns a value, so a failed write is recorded and
  // the Cli is returned all the same.
  EXPECT_TRUE(testing::write_loopback_presets(home));
  Cli cli = run_cli(true, false);
  cli.home = home;
  cli.workspace = workspace;
  cli.log_file = false;
  return cli;
}

// Runs the two merge steps in the order the assembly uses: the subcommand's defaults fill in what
// the file left open, then the command line overrides both. With "from-file" in the file, a plain
// `run` keeps it, `run --quiet` turns it into "error", and an explicit --log-filter replaces even
// that.
TEST(ConsoleLogSettings, SubcommandDefaultsThenCommandLine) {
  struct Case {
    const char* name;
    Cli cli;
    bool filter_from_file;
    bool format_from_file;
    std::string filter;
    config::LogFormat format;
  };
  Cli stdio;
  stdio.mode = StdioMode{};
  Cli stdio_json = stdio;
  stdio_json.log_format = "json";
  Cli serve;
  serve.mode = ServeMode{};
  const Case kCases[] = {
      {"run default", run_cli(false, false), false, false, "warn", config::LogFormat::kPretty},
      {"run keeps file filter", run_cli(false, false), true, false, "from-file",
       config::LogFormat::kPretty},
      {"run quiet beats file", run_cli(true, false), true, false, "error",
       config::LogFormat::kPretty},
      {"run verbose", run_cli(false, true), true, false, "debug", config::LogFormat::kPretty},
      {"run quiet and verbose", run_cli(true, true), false, false, "error",
       config::LogFormat::kPretty},
      {"--log-filter beats quiet", run_cli(true, false, "info,brelm=trace"), true, false,
       "info,brelm=trace", config::LogFormat::kPretty},
      {"stdio defaults", stdio, false, false, "warn", config::LogFormat::kCompact},
      {"stdio keeps file", stdio, true, true, "from-file", config::LogFormat::kJson},
      {"stdio --log-format", stdio_json, false, false, "warn", config::LogFormat::kJson},
      {"serve keeps file", serve, true, true, "from-file", config::LogFormat::kJson},
  };
  for (const Case& c : kCases) {
    config::Config cfg;
    // The filter holds "from-file" even in the rows that say it did not come from the file. The
    // flag must decide, not the value: "run default" starts from this text and still has to end at
    // "warn".
    cfg.log.filter = "from-file";
    cfg.log.format = config::LogFormat::kJson;
    // Without a format from the file, the config starts at kPretty, so the kCompact expected of
    // "stdio defaults" can only come from the subcommand's default.
    if (!c.format_from_file) cfg.log.format = config::LogFormat::kPretty;
    apply_console_defaults(cfg, c.cli, c.filter_from_file, c.format_from_file);
    // A warning fails the case: the one --log-format used in the table, "json", is a known value.
    merge_command_line(cfg, c.cli, ServeArgs{}, [](const std::string&) { FAIL(); });
    EXPECT_EQ(cfg.log.filter, c.filter) << c.name;
    EXPECT_EQ(cfg.log.format, c.format) << c.name;
  }
}

// Covers the merge of the server and path options, where lists are extended without duplicates,
// single values are replaced, and a bad format is reported but changes nothing.
TEST(MergeCommandLine, ServeOptionsPathsAndUnknownLogFormat) {
  config::Config cfg;
  // Both lists start with one entry, so the checks can tell appending from replacing.
  cfg.server.allowed_origins = {"app://x"};
  cfg.security.extra_deny_read = {"/data/secret/"};
  Cli cli;
  cli.log_format = "fancy";
  cli.log_file = false;
  cli.log_dir = "/l";
  cli.session_dir = "/s";
  cli.cache_dir = "/c";
  cli.preset_dir = "/p";
  ServeArgs serve;
  // Zero is a port the user gave, not a missing one; it must survive the merge.
  serve.port = 0;
  serve.host = "::1";
  serve.cors = true;
  serve.allow_origin = {"app://x", "app://y", "app://y"};
  // Paths are compared without regard to doubled or trailing slashes: "/data//secret" names the
  // configured "/data/secret/", whose spelling is kept, and only "/other" is added.
  serve.deny_read = {"/data//secret", "/other"};
  std::vector<std::string> warnings;
  merge_command_line(cfg, cli, serve, [&](const std::string& w) { warnings.push_back(w); });

  EXPECT_EQ(cfg.server.port, 0);
  EXPECT_EQ(cfg.server.host, "::1");
  EXPECT_TRUE(cfg.server.cors_enabled);
  EXPECT_EQ(cfg.server.allowed_origins, (std::vector<std::string>{"app://x", "app://y"}));
  EXPECT_EQ(cfg.security.extra_deny_read, (std::vector<std::string>{"/data/secret/", "/other"}));
  EXPECT_FALSE(cfg.log.file);
  EXPECT_EQ(cfg.log.format, config::LogFormat::kPretty);  // unknown value ignored
  EXPECT_EQ(cfg.paths.log_dir, "/l");
  EXPECT_EQ(cfg.paths.session_dir, "/s");
  EXPECT_EQ(cfg.paths.cache_dir, "/c");
  EXPECT_EQ(cfg.paths.preset_dir, "/p");
  // Stops the test on a wrong count, because the next check indexes the first warning.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "warning: unknown log format \"fancy\" -- ignoring --log-format (expected pretty, "
            "json, or compact)");
}

// Builds a headless run over a home without any key, which must succeed with no live provider,
// then follows one subagent from the deferred spawner to its log and checks that the whole graph
// can be freed.
TEST(BuildAppState, AssemblesTheServicesOfAFreshHome) {
  base::test::TempDir tmp;
  const auto home = tmp.path() / "home";
  const auto workspace = tmp.path() / "ws";
  std::filesystem::create_directories(workspace);
  Cli cli = quiet_run_cli(home, workspace);

  // Held in an optional so that the runtime can be destroyed in the middle of the test, before the
  // check on what is still alive.
  std::optional<async::Runtime> runtime(std::in_place, async::RuntimeOptions{.worker_threads = 2});
  async::Runtime& rt = *runtime;
  auto built = async::testing::block_on(rt, build_app_state(cli, ServeArgs{}, rt));
  ASSERT_TRUE(built) << built.error().message;
  AppServices& s = *built;
  EXPECT_EQ(s.config.paths.home, home);
  EXPECT_EQ(s.workspace_root, workspace);
  EXPECT_EQ(s.config.log.filter, "error");
  EXPECT_FALSE(s.config.build_profile.custom_llm_providers);
  // No key anywhere: every preset route is dormant, none is live.
  EXPECT_TRUE(s.llm_registry->list_providers().empty());
  EXPECT_FALSE(s.llm_registry->list_configurable_providers().empty());
  // With no live route the default model stays empty; that is a valid result of the assembly, not
  // an error.
  EXPECT_TRUE(s.default_model->get().provider.empty());
  for (const char* tool : {"read", "write", "edit", "glob", "grep", "bash"}) {
    EXPECT_NE(s.tool_registry->get(tool), nullptr) << tool;
  }
  EXPECT_TRUE(std::filesystem::is_directory(s.config.paths.session_dir));
  EXPECT_TRUE(s.pending_approvals.has_value());
  // Nothing of the server's authentication is created for a headless run.
  EXPECT_FALSE(std::filesystem::exists(home / "auth-secret"));
  // The subagent tools' spawner reaches the real one, which registers its
  // children with the live sessions and logs them in the sessions
  // directory.
  auto spawned = async::testing::block_on(
      rt, s.subagents->spawn("look around", std::nullopt, true, std::nullopt));
  ASSERT_TRUE(spawned) << spawned.error();
  ASSERT_TRUE(spawned->agent_id.has_value());
  EXPECT_TRUE(s.actors->contains(*spawned->agent_id));
  EXPECT_TRUE(s.log_factory != nullptr);
  auto listed = async::testing::block_on(rt, s.log_factory->list_persisted());
  ASSERT_TRUE(listed);
  // The child's log is the only one: the assembly itself persists no session.
  EXPECT_EQ(listed->size(), 1u);
  // The machine and the spawner hold each other through the tools' front:
  // the graph, a child session and all, is freed once the bundle and the
  // runtime are gone.
  std::weak_ptr<turn_runner::TurnRunner> machine = s.turn_machine;
  { AppServices gone = std::move(s); }
  // The order matters. The bundle was moved into the inner block and dropped at its closing brace,
  // while the runtime still ran, as its I/O objects require. Work left on the runtime may still
  // hold handles to the machine, so the weak pointer is read only after the runtime is gone too.
  runtime.reset();
  EXPECT_TRUE(machine.expired());
}

// A server mode's settings watcher follows settings.yaml: the provider's
// search tool and the prompt's guidance on it go with `backend: off` and
// come back (the tool with its new limit).
TEST(BuildAppState, TheServeModesWatcherFollowsTheWebSearchSection) {
  base::test::TempDir tmp;
  const auto home = tmp.path() / "home";
  std::filesystem::create_directories(home);
  // Polls the settings each second, so that both edits below are noticed well within the 30
  // seconds that `eventually` allows.
  std::ofstream(home / "config.yaml") << "intervals: {settings_poll_secs: 1}\n";
  Cli cli = quiet_run_cli(home, tmp.path());
  // Replaces the run mode set by quiet_run_cli, since the watcher under test belongs to the server
  // modes.
  cli.mode = ServeMode{};
  async::Runtime rt({.worker_threads = 2});
  auto built = async::testing::block_on(rt, build_app_state(cli, ServeArgs{}, rt));
  ASSERT_TRUE(built) << built.error().message;
  // The bundle holds the machine through its TurnRunner base; the search tool and the prompt are
  // read through the concrete type.
  auto machine = std::dynamic_pointer_cast<agent::TurnMachine>(built->turn_machine);
  ASSERT_TRUE(machine);
  // There is no settings.yaml yet, so one search tool is what the defaults give.
  EXPECT_EQ(machine->server_tools().size(), 1u);
  auto eventually = [](const std::function<bool()>& cond) {
    // Tries the condition every 5 ms against a steady clock, which a change of the system time
    // does not affect. Running out of time returns false, so a watcher that never reacts fails the
    // expectation instead of hanging the test.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < until;) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  };
  // The prompt's guidance on web search follows the tool.
  auto guides_search = [&] {
    // Works on a copy, so the watcher can replace the machine's prompt while the sections are
    // being searched.
    const auto prompt = machine->system_prompt_copy();
    return std::any_of(prompt.sections().begin(), prompt.sections().end(),
                       [](const prompt::PromptSection& p) { return p.id == "tool:web_search"; });
  };
  EXPECT_TRUE(guides_search());
  // The temporary stream is closed at the end of this statement, so the whole text is in the file
  // before polling starts.
  std::ofstream(home / "settings.yaml") << "web_search: {backend: off}\n";
  // Both must be gone in the same look, so a tool removed while its guidance stays in the prompt
  // does not pass.
  EXPECT_TRUE(eventually([&] { return machine->server_tools().empty() && !guides_search(); }));
  std::ofstream(home / "settings.yaml") << "web_search: {backend: server_tools, max_uses: 3}\n";
  EXPECT_TRUE(eventually([&] {
    const auto tools = machine->server_tools();
    // The size is tested first, because the list may still be empty when this runs. The limit of 3
    // shows that the new section was read, not just the earlier tool put back.
    return tools.size() == 1 && tools[0].max_uses == 3;
  }));
  // Waited for separately, so nothing is assumed about whether the tool or its guidance returns
  // first.
  EXPECT_TRUE(eventually(guides_search));
}

// Telemetry by backend: off starts neither the sampler nor the uploader,
// local only the sampler, http both (the built-in presets name the sign-in
// issuer). The client identity is loaded whatever the backend.
TEST(BuildAppState, TelemetryTasksFollowTheBackend) {
  struct Case {
    const char* telemetry;
    bool metrics;
    bool upload;
  };
  // The "{}" row pins the default: a telemetry section that names no backend behaves like `local`,
  // with the sampler but no uploader.
  const Case kCases[] = {
      {"{backend: off}", false, false},
      {"{backend: local}", true, false},
      {"{}", true, false},
      {"{backend: http, endpoint: 'https://intake.example'}", true, true},
  };
  for (const Case& c : kCases) {
    base::test::TempDir tmp;
    const auto home = tmp.path() / "home";
    std::filesystem::create_directories(home);
    std::ofstream(home / "settings.yaml") << "telemetry: " << c.telemetry << "\n";
    Cli cli = quiet_run_cli(home, tmp.path());
    async::Runtime rt({.worker_threads = 2});
    auto built = async::testing::block_on(rt, build_app_state(cli, ServeArgs{}, rt));
    ASSERT_TRUE(built) << built.error().message;
    AppServices& s = *built;
    EXPECT_EQ(s.metrics_task.has_value(), c.metrics) << c.telemetry;
    EXPECT_EQ(s.upload_task.has_value(), c.upload) << c.telemetry;
    // These tasks are detached and meant to last as long as the process, so each case aborts its
    // own before the bundle and the runtime go out of scope.
    if (s.metrics_task) s.metrics_task->abort();
    if (s.upload_task) s.upload_task->abort();
    // If the file were missing, `id` would stay empty, so the comparison also shows that the
    // installation id was stored in the home and not just made up for this run.
    std::ifstream id_file(home / "installation_id");
    std::string id;
    std::getline(id_file, id);
    EXPECT_EQ(s.client_identity.installation_id, id) << c.telemetry;
    EXPECT_EQ(s.client_identity.product_version, protocol::product::kProgramVersion);
  }
}

namespace peers = mcp_client::testing;

// The user's MCP servers load in the background task the assembly starts;
// a start-up that fails once they exist stops their children and keeps its
// error.
TEST(BuildAuthState, ModesTokensAndAKeyOfEachStart) {
  // Opened before the first state is built, because the messages of all four builds are compared
  // at the end, in order.
  log::ScopedCapture capture{"brelm::app=info"};
  base::test::TempDir tmp;
  config::Config config;
  // Only names the paths; the home is never created here. If it exists later, build_auth_state
  // wrote to it.
  config.paths = config::PathsConfig::under(tmp.path() / "home");
  config.server.allowed_origins = {"app://x"};

  ServeArgs off;
  off.no_auth = true;
  EXPECT_TRUE((*build_auth_state(config, off))->is_disabled());

  ServeArgs token;
  token.session_auth = SessionAuthMode::kToken;
  token.launch_token = "pre-shared";
  auto token_state = build_auth_state(config, token);
  ASSERT_TRUE(token_state);
  EXPECT_EQ((*token_state)->mode(), server::AuthMode::kToken);
  EXPECT_EQ((*token_state)->launch_token(), "pre-shared");
  EXPECT_EQ((*token_state)->allowed_origins(), std::vector<std::string>{"app://x"});
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "home"));  // no key on disk

  auto cookie_state = build_auth_state(config, ServeArgs{});
  ASSERT_TRUE(cookie_state) << cookie_state.error().message;
  EXPECT_EQ((*cookie_state)->launch_token().size(), 43u);  // generated
  // The signing key is this start's own: nothing of it on disk, and the
  // next start refuses its cookies.
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "home"));
  // Uses the same configuration and arguments as the state before it, so the two differ only in
  // what each start generates for itself.
  auto next_start = build_auth_state(config, ServeArgs{});
  ASSERT_TRUE(next_start);
  // The cookie is minted and checked for the same host and port. The first state accepts it, so
  // the refusal by the second comes from its different key and not from a wrong address.
  const std::string cookie = (*cookie_state)->mint_cookie("127.0.0.1:9")->value;
  EXPECT_TRUE((*cookie_state)->validate_cookie(cookie, "127.0.0.1:9"));
  EXPECT_FALSE((*next_start)->validate_cookie(cookie, "127.0.0.1:9"));
  // Each mode says how requests are checked.
  std::vector<std::string> said;
  for (const auto& e : capture.events()) said.push_back(e.message);
  EXPECT_EQ(said, (std::vector<std::string>{
                      "auth disabled (--no-auth)",
                      "auth enabled (token only: bearer launch token; no signing key on disk, "
                      "cookie channel closed)",
                      "auth enabled (HMAC-signed cookie, launch token delivered via ?token=…; origin "
                      "check: loopback + 1 extra origin(s))",
                      "auth enabled (HMAC-signed cookie, launch token delivered via ?token=…; origin "
                      "check: loopback + 1 extra origin(s))"}));
  EXPECT_EQ(capture.events().back().field("origins"), "[\"app://x\"]");
}

// Starts a real stdio server as a child process, waits for its tool, then runs the clean-up of a
// failed start by hand and checks that process, tool and log line are as they should be.
TEST(BuildAppState, McpLayersLoadAndAFailedStartStopsTheirChildren) {
  // The server script runs under node, so the test is skipped with the reason where the peers are
  // not available.
  if (auto why = peers::peers_missing(); !why.empty()) GTEST_SKIP() << why;
  base::test::TempDir tmp;
  const auto home = tmp.path() / "home";
  std::filesystem::create_directories(home);
  std::ofstream(home / "settings.yaml")
      << "mcp:\n  servers:\n    echo: {transport: stdio, command: node, args: [\""
      << peers::fixture("stdio_server.js") << "\", echo]}\n";
  Cli cli = quiet_run_cli(home, tmp.path());

  async::Runtime rt({.worker_threads = 2});
  auto built = async::testing::block_on(rt, build_app_state(cli, ServeArgs{}, rt));
  ASSERT_TRUE(built) << built.error().message;
  AppServices& s = *built;
  ASSERT_TRUE(s.mcp_manager && s.project_mcp && s.mcp_settings_load);
  // The settings load runs in the background, so the tool may be absent from the registry until
  // this task has ended.
  async::testing::block_on(rt, s.mcp_settings_load->join());
  ASSERT_NE(s.tool_registry->get("mcp__echo__echo"), nullptr);
  auto transport = std::dynamic_pointer_cast<mcp_client::StdioTransport>(
      s.mcp_manager->get("echo")->transport());
  ASSERT_TRUE(transport && transport->child_pid());
  // The pid is copied now, while the transport still has its child; it is needed after the
  // clean-up has stopped it.
  const pid_t child = *transport->child_pid();

  // Opened only after the successful start, so the single event expected below belongs to the
  // clean-up.
  log::ScopedCapture capture{"brelm=error"};
  // The clean-up is called directly with a made-up error. It must stop the servers of both MCP
  // layers and then hand the same error back, so that the caller reports the real cause and not
  // the clean-up.
  base::Error failed = async::testing::block_on(
      rt, kill_mcp_children_after_failed_start(base::Error("x must be set"), s.mcp_manager,
                                               s.project_mcp));
  EXPECT_EQ(failed.message, "x must be set");
  EXPECT_TRUE(peers::process_gone(child));
  // Stopping the server must also withdraw its tools, or the registry would go on offering one
  // that nothing answers.
  EXPECT_EQ(s.tool_registry->get("mcp__echo__echo"), nullptr);
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "startup failed after MCP layers built -- killing MCP children");
  EXPECT_EQ(events[0].field("error"), "x must be set");
}

// The MCP OAuth clients trust the extra roots of network.extra_ca_file, as
// every outbound client does: discovery and the token exchange of a server
// behind a private CA reach it.
TEST(BuildAppState, McpOAuthClientsTrustTheExtraRoots) {
  base::test::TempDir tmp;
  const auto home = tmp.path() / "home";
  std::filesystem::create_directories(home);
  // The server's certificate comes from a CA made for this test, which no system store knows; a
  // client without the extra root would fail the TLS handshake and no request would be recorded.
  testing::TestPki pki = testing::make_test_pki();
  testing::LoopbackServer server({pki.server_cert, pki.server_key});
  // Only the token endpoint answers. Discovery gets a 404 as well, so the token request expected
  // below also shows that the client carries on without the metadata.
  server.set_handler([](const testing::RecordedRequest& r) {
    if (r.target == "/mcp/token") {
      return testing::Reply::text(
          200, R"({"access_token":"a","token_type":"Bearer","expires_in":3600})",
          "application/json");
    }
    return testing::Reply::text(404, "no");
  });
  std::ofstream(home / "config.yaml") << "network:\n  extra_ca_file: " << pki.ca_cert.string()
                                      << "\n";
  std::ofstream(home / "settings.yaml")
      << "mcp:\n  servers:\n    m2m: {transport: http, url: \"" << server.url("/mcp")
      << "\", auth: {type: oauth, grant_type: client_credentials, client_id: app}}\n";
  {
    // A runtime of its own in an inner block: the store is closed and its runtime gone before
    // build_app_state works with the same home.
    async::Runtime store_rt({.worker_threads = 1});
    auto store = auth::FileCredentialStore::open(home / ".credentials.yaml", store_rt.blocking());
    ASSERT_TRUE(store);
    namespace cred = protocol::credentials;
    const cred::CredentialRecord secret =
        cred::GrantRecord{*json::Value::parse(R"({"client_secret":"s3"})")};
    // The record is keyed by "m2m" in the MCP scope, the name the server has in settings.yaml. The
    // callback ignores any earlier record and puts the secret in its place.
    auto put = async::testing::block_on(
        store_rt, (*store)->modify_record(
                      {"m2m", cred::CredentialScope::kMcp},
                      [secret](std::optional<cred::CredentialRecord>)
                          -> base::Expected<std::optional<cred::CredentialRecord>> {
                        return secret;
                      }));
    ASSERT_TRUE(put);
  }
  Cli cli = quiet_run_cli(home, tmp.path());

  async::Runtime rt({.worker_threads = 2});
  auto built = async::testing::block_on(rt, build_app_state(cli, ServeArgs{}, rt));
  ASSERT_TRUE(built) << built.error().message;
  // The MCP endpoint itself answers 404, so the server never becomes usable, but the load still
  // ends, and by then the requests looked for below have been made.
  async::testing::block_on(rt, built->mcp_settings_load->join());
  std::vector<std::string> targets;
  for (const auto& r : server.requests()) targets.push_back(r.method + " " + r.target);
  EXPECT_NE(std::find(targets.begin(), targets.end(),
                      "GET /.well-known/oauth-protected-resource/mcp"),
            targets.end());
  EXPECT_NE(std::find(targets.begin(), targets.end(), "POST /mcp/token"), targets.end())
      << fmt::format("{}", fmt::join(targets, ", "));
  // Stops the MCP side while the runtime and the loopback server both still exist.
  async::testing::block_on(rt, built->mcp_manager->shutdown());
}

// The title cadence of settings.yaml reaches the turn engine: with
// "all-prompts" every prompt of a session asks for a title again.
TEST(BuildAppState, AllPromptsCadenceRetitlesOnEveryPrompt) {
  constexpr std::string_view kTitleAsked = "Generate the session title";
  testing::ScriptedProvider provider(testing::WireApi::kChatCompletions);
  // Scripts one title and one answer for each of the two prompts. The title reply is chosen by the
  // text of the request, so it does not matter whether the title or the answer is asked for first.
  for (int i = 0; i < 2; ++i) {
    provider.when_body_contains(std::string(kTitleAsked), testing::ScriptedReply().text("T"));
    provider.enqueue(testing::ScriptedReply().text("answer"));
  }
  base::test::TempDir tmp;
  const auto home = tmp.path() / "home";
  ASSERT_TRUE(testing::write_scripted_home(home, tmp.path(), provider.base_url()));
  tmp.write("home/settings.yaml", "session_title:\n  cadence: all-prompts\n");
  ::setenv("SCRIPTED_API_API_KEY", "sk-test", 1);
  // Built from run_cli, because quiet_run_cli would write its loopback presets into a home already
  // set up for the scripted provider.
  Cli cli = run_cli(true, false);
  cli.home = home;
  cli.workspace = tmp.path();
  cli.log_file = false;

  async::Runtime rt({.worker_threads = 2});
  auto built = async::testing::block_on(rt, build_app_state(cli, ServeArgs{}, rt));
  ASSERT_TRUE(built) << built.error().message;
  // One log serves both turns, which makes the second prompt part of the same session; with a
  // fresh log it would be a first prompt again and prove nothing about the cadence.
  auto log = persistence::SessionLog::in_memory_with_id(base::Uuid::new_v4());
  auto titles_asked = [&] {
    std::size_t n = 0;
    // Adds one for each request body that contains the title instruction, however often the text
    // occurs in it.
    for (const std::string& body : provider.bodies()) n += body.find(kTitleAsked) != std::string::npos;
    return n;
  };
  // The count must reach 1 after the first prompt and 2 after the second. A cadence that titles
  // only the first prompt would stay at 1, and the second wait would fail.
  for (std::size_t prompt = 1; prompt <= 2; ++prompt) {
    // Nobody reads the events; the channel is unbounded, so the turn is not held up by a full
    // queue, and `rx` stays in scope to keep the receiving end open.
    auto [tx, rx] = async::unbounded_channel<protocol::event::Event>();
    protocol::op::Submit submit{{protocol::Message::create(
                                    protocol::Role::kUser,
                                    {protocol::message::ContentBlock::text("prompt " +
                                                                           std::to_string(prompt))})},
                                std::nullopt, std::nullopt};  // the default model
    async::testing::block_on(rt, built->turn_machine->run_turn(std::move(submit), tx, log,
                                                               built->config, turn_runner::Inbox()));
    // Waits for the count, as the title request need not have arrived when run_turn returns.
    EXPECT_TRUE(testing::LoopbackServer::wait_until([&] { return titles_asked() == prompt; }))
        << "prompt " << prompt;
  }
  ::unsetenv("SCRIPTED_API_API_KEY");
}

TEST(BuildAppState, FailuresCarryTheirContext) {
  base::test::TempDir tmp;
  const auto home = tmp.path();
  // The open bracket makes the file invalid YAML, so the assembly fails at its configuration step.
  std::ofstream(home / "config.yaml") << "log: [unclosed\n";
  Cli cli = run_cli(false, false);
  cli.home = home;
  async::Runtime rt({.worker_threads = 1});
  auto built = async::testing::block_on(rt, build_app_state(cli, ServeArgs{}, rt));
  ASSERT_FALSE(built);
  // Finding the text at position 0 makes this a prefix test; the parser's own wording after it is
  // left open.
  EXPECT_EQ(built.error().message.rfind("load config: ", 0), 0u) << built.error().message;
}

}  // namespace
}  // namespace brelm::app

namespace brelm::app {
namespace {

// How a task ended is one line under its name; an abort from outside
// reaches the task itself, not only the wrapper around it.
TEST(SupervisedTask, ItsEndIsLoggedUnderTheTaskName) {
  struct Case {
    const char* name;
    bool abort;
    log::Level level;
    std::string message;
  };
  const Case kCases[] = {
      {"returned", false, log::Level::info, "background task returned -- retired"},
      {"cancelled", true, log::Level::warn, "background task cancelled: task was cancelled"},
  };
  for (const Case& c : kCases) {
    async::Runtime rt({.worker_threads = 1});
    log::ScopedCapture capture{"brelm=info"};
    // Returns at once, or waits for an item that never comes.
    auto [tx, rx] = async::channel<int>(1);
    // The lambda captures nothing and takes its state as parameters, because those are kept in the
    // coroutine's frame while captures would live in the closure object. The sender `tx` stays
    // open in the loop body, so the waiting case can end only through the abort.
    auto body = [](bool wait, async::Receiver<int> items) -> boost::asio::awaitable<void> {
      if (!wait) co_return;
      std::optional<int> item = co_await items.recv();
      (void)item;
    };
    SupervisedTask task = spawn_supervised(c.name, rt.executor(), body(c.abort, std::move(rx)));
    if (c.abort) task.abort();
    // Joining also returns for an aborted task, and it must come before the events are read, since
    // the closing line is written as the task ends.
    async::testing::block_on(rt, task.join());
    EXPECT_TRUE(task.is_finished()) << c.name;
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(events[0].level, c.level) << c.name;
    EXPECT_EQ(events[0].message, c.message) << c.name;
    EXPECT_EQ(events[0].field("task"), c.name);
  }
}

// A task that throws left shared state half-changed: the process ends.
TEST(SupervisedTaskDeathTest, APanicAbortsTheProcess) {
  // The runtime starts threads, and forking a process that has some is unreliable; this style runs
  // the test binary afresh for the child instead.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run_panicking = [] {
    async::Runtime rt({.worker_threads = 1});
    auto body = []() -> boost::asio::awaitable<void> {
      throw std::runtime_error("boom");
      // Never reached, but it makes the lambda a coroutine. Without it the exception would leave
      // the call to body() itself, before there was a task to supervise.
      co_return;
    };
    SupervisedTask task = spawn_supervised("doomed", rt.executor(), body());
    async::testing::block_on(rt, task.join());
  };
  EXPECT_EXIT(run_panicking(), ::testing::KilledBySignal(SIGABRT), "");
}

// A registered route is stale when no profile has its id, except the exact name "stub", which is
// kept even without a profile.
TEST(Helpers, StaleRoutesExceptStub) {
  auto profile = [](std::string id) {
    config::ProviderProfile p;
    p.id = std::move(id);
    return p;
  };
  struct Case {
    std::vector<std::string> registered;
    std::vector<config::ProviderProfile> profiles;
    std::vector<std::string> stale;
  };
  // In the third row "b" has a profile and "stub" is exempt, which leaves "a" and "Stub" in the
  // order they were registered. Case counts: neither "Stub" nor "A" matches its lower-case form.
  const Case kCases[] = {
      {{}, {profile("a")}, {}},
      {{"a", "stub", "Stub", "b"}, {}, {"a", "Stub", "b"}},
      {{"a", "stub", "Stub", "b"}, {profile("b"), profile("stub")}, {"a", "Stub"}},
      {{"a", "b"}, {profile("b"), profile("a")}, {}},
      {{"A"}, {profile("a")}, {"A"}},  // byte for byte
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(collect_route_keys_except_stub(c.registered, c.profiles), c.stale);
  }
}

}  // namespace
}  // namespace brelm::app
