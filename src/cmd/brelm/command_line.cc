/*
 * Turns the argument vector into a `ParseOutcome`: either text to print with an exit code, or a
 * filled `app::Cli` naming the mode to run. `parse_command_line` has `define` build a CLI11
 * grammar whose options write into one `Values` record, runs the parser over it, and lets
 * `read_cli` copy the result out. Errors, help and version requests leave the parser as exceptions
 * and become strings in the outcome; nothing here prints or exits. The grammar depends on the
 * arguments, because a subcommand's own options are declared only when its name appears among
 * them. An option left off the line generally becomes an empty optional, so defaults from other
 * sources can still be applied later.
 */
#include "cmd/brelm/command_line.h"

#include "cmd/brelm/cli11.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "base/utf8.h"
#include "config/loader.h"

namespace brelm::cmd {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAbout = "The brelm core agent server";

// Replaces `kAbout` as the top-level description when `--help` is on the line; `-h` keeps the
// one-line text.
constexpr const char* kLongAbout =
    "The brelm core agent server.\n\n"
    "The run mode is selected by subcommand. Start with `setup` (store a model provider's API "
    "key), then talk to the agent in the terminal UI (`tui`, `tui -c` to resume) or run one "
    "prompt headless (`run`). `serve` (HTTP/JSON-RPC/WebSocket server), `web` (the server with a "
    "web GUI build) and `stdio` (SDK mode: JSON-RPC 2.0 over stdin/stdout) are for apps, browsers "
    "and SDK hosts; `trace` summarises a session. Global options are accepted before or after the "
    "subcommand; a subcommand's own options come after it.\n\n"
    "Options on the command line override `config.yaml`, which overrides the built-in "
    "defaults.";

// One row of the subcommand list. The name is what the user types, the key in `Definition::subs`,
// and the string `read_cli` compares to pick the mode, so all three must stay the same.
struct Subcommand {
  const char* name;
  const char* about;
};

// `define` declares a subcommand for each row. A new row also needs its own branch in `read_cli`,
// whose last `else` takes whatever name remains as `trace`, and an `on_line` call in `define` if
// it has options of its own.
constexpr Subcommand kSubcommands[] = {
    {"serve",
     "Run the HTTP/JSON-RPC/WebSocket server (unary POST /api/rpc + WS /api/mux on one port). "
     "The mode desktop apps, web UIs, and the web GUI connect to"},
    {"stdio",
     "Run the SDK adapter: JSON-RPC 2.0, one message per line, on stdin and stdout, for an editor "
     "extension or a program that embeds brelm. Methods: initialize, session/prompt (params "
     "session_id and content_blocks, e.g. [{\"type\":\"text\",\"text\":\"…\"}]; the turn's "
     "events come as session.event notifications), "
     "session/cancel, session/approve, session/answer-question, session/list, session/search, "
     "session/page, session/rewind, session/select-model, llm/models/list, shutdown. stdout "
     "carries nothing but these messages; the process ends when stdin does"},
    {"run",
     "Run a single prompt headless to completion, then exit. Streams the assistant output to "
     "stdout; tool calls go to stderr. User questions are auto-answered and approvals denied (no "
     "interactive client)"},
    {"web",
     "Run the HTTP server WITH a web GUI served from the same port (one process, one origin). "
     "This build embeds no GUI: pass `--dist-dir` with the folder of a web GUI build (the one "
     "holding its index.html). Prints the authenticated URL (`http://…/?token=…`) when "
     "interactive, for the user to open in a browser (no auto-open)"},
    {"setup",
     "Run the interactive first-run setup wizard: pick an LLM route from the built-in catalog, "
     "store its API key, and verify the route goes live by fetching its model list. Plain "
     "stdin/stdout — no server. Without a terminal, set the route's key variable instead: "
     "<ROUTE>_API_KEY, the route id upper-cased with `-` as `_` (e.g. OPENAI_API_API_KEY for "
     "openai-api)"},
    {"tui",
     "Run the interactive terminal UI (TUI) — a pure client of the same HTTP/WS wire protocol as "
     "the web GUI. Spawns a child `brelm serve` (loopback, ephemeral port, lifetime tied to the "
     "TUI's stdin) and connects over HTTP/WS; sessions share the home with other clients"},
    {"trace",
     "Print the behaviour trace of one session: what its turns, steps and tool calls did and how "
     "they ended, without the conversation's text (no prompts, answers, file contents or paths), "
     "so it is safe to paste or share. Reads the session's log; no server needed"},
};

// This text and the next one are joined into the long help of `--session-auth`, under its possible
// values.
constexpr const char* kSessionAuthCookieHelp =
    "HMAC-signed browser cookie, signing key persisted in `<home>/auth-secret` (the `brelm web` "
    "browser flow)";
constexpr const char* kSessionAuthTokenHelp =
    "Launch token only (Bearer header / WS `?token=`): no signing key on disk, cookie channel "
    "closed — the desktop/spawned mode";

// Values of an option that must not be empty (paths, the launch token).
const CLI::Validator kNotEmpty(
    [](std::string& value) -> std::string {
      // CLI11 reads an empty return as "accepted" and any other text as the error message. The
      // empty string after the lambda is the validator's description, which CLI11 would otherwise
      // append to the value name in help and usage lines.
      return value.empty() ? std::string("a value must not be empty") : std::string();
    },
    "", "NOT_EMPTY");

const CLI::Validator kUtf8(
    [](std::string& value) -> std::string {
      return base::is_valid_utf8(value) ? std::string() : std::string("invalid UTF-8 was detected");
    },
    "", "UTF8");

// A value compared exactly with a fixed set of names; the error lists them.
CLI::Validator one_of(std::vector<std::string> names, const std::string& id) {
  // The description for help joins the names with `|`, so `--color` shows `auto|always|never`
  // beside its value name; the error message joins them with commas instead.
  std::string shown;
  for (const std::string& n : names) shown += (shown.empty() ? "" : "|") + n;
  return CLI::Validator(
      [names](std::string& value) -> std::string {
        // `names` is captured by copy because the validator outlives this call, as `kBoolean`
        // does. The list is built while comparing, and is complete only when no name matched:
        // `--color blue` gives "invalid value 'blue' [possible values: auto, always, never]". The
        // comparison is case-sensitive, so `Auto` is refused.
        std::string listed;
        for (const std::string& n : names) {
          if (value == n) return {};
          listed += (listed.empty() ? "" : ", ") + n;
        }
        return "invalid value '" + value + "' [possible values: " + listed + "]";
      },
      shown, id);
}

const CLI::Validator kBoolean = one_of({"true", "false"}, "BOOLEAN");

// Checks the port but leaves it as text; `read_serve` converts it later and relies on this check
// having passed.
const CLI::Validator kPort(
    [](std::string& value) -> std::string {
      unsigned port = 0;
      const char* end = value.data() + value.size();
      const auto [ptr, ec] = std::from_chars(value.data(), end, port);
      // The whole value must be a number in range. `80a` stops before the end, `70000` is above
      // 65535, and a number too big for `unsigned` sets `ec`; each is refused, while `0` and
      // `0080` pass. The test for an empty value comes first, so that `value[0]` is read only when
      // there is a character.
      if (value.empty() || value[0] == '+' || ec != std::errc() || ptr != end || port > 65535) {
        return "invalid value '" + value + "': not a port number (0 to 65535)";
      }
      return {};
    },
    "", "PORT");

const CLI::Validator kSessionAuth = one_of({"cookie", "token"}, "SESSION_AUTH");

// CLI11's help, with an option's "Needs:" and "Excludes:" each on a line of
// its own after the description, instead of run into the option's name
// column (and from there into the description); and usage lines that name a
// positional by its value name (`PROMPT`, `SESSION_ID`), not by the id the
// parser keeps its value under.
class HelpFormatter final : public CLI::Formatter {
 public:
  // CLI11 calls this for positionals in the usage line. A required one appears bare, as
  // `SESSION_ID`, and an optional one in brackets, as `[PROMPT]`. Without a value name the
  // library's own form is kept.
  std::string make_option_usage(const CLI::Option* opt) const override {
    std::string name = opt->get_type_name();
    if (name.empty()) return CLI::Formatter::make_option_usage(opt);
    // A positional bound to a vector has this huge maximum count, which marks it as repeatable:
    // the topic of `help` shows as `[COMMAND...]`.
    if (opt->get_expected_max() >= CLI::detail::expected_max_vector_size) name += "...";
    return opt->get_required() ? name : "[" + name + "]";
  }
  // Cuts off the tail that `make_option_desc` writes again on separate lines. The labels go
  // through `get_label` in both methods, as in the base class, so a relabelled formatter still
  // finds them.
  std::string make_option_opts(const CLI::Option* opt) const override {
    std::string opts = CLI::Formatter::make_option_opts(opt);
    for (const char* label : {"Needs", "Excludes"}) {
      // The base class writes "Needs" before "Excludes", so cutting at the first also removes the
      // second. The second pass matters for an option that has exclusions only.
      const auto at = opts.find(" " + get_label(label) + ":");
      if (at != std::string::npos) opts.resize(at);
    }
    return opts;
  }
  std::string make_option_desc(const CLI::Option* opt) const override {
    std::string desc = CLI::Formatter::make_option_desc(opt);
    // Adds one line per non-empty relation: `--reasoning-effort` gets "Needs: --model". CLI11
    // records an exclusion on both options, so `--quiet` and `--verbose` each name the other
    // although `add_run_options` states it once.
    auto line = [&](const char* label, const std::set<CLI::Option*>& others) {
      if (others.empty()) return;
      desc += (desc.empty() ? "" : "\n") + get_label(label) + ":";
      for (const CLI::Option* o : others) desc += " " + o->get_name();
    };
    line("Needs", opt->get_needs());
    line("Excludes", opt->get_excludes());
    return desc;
  }
};

// Everything one parse fills; owned by the definition so that CLI11's
// callbacks and the bound variables stay valid while it runs.
struct Values {
  // The strings do not show whether an option was given; that is asked of the parser with `count`.
  // `log_file` holds the text "true" or "false", not a path, unlike `log_dir` beside it.
  std::string home, config, settings, workspace, log_filter, log_format, color, log_file, log_dir,
      session_dir, cache_dir, preset_dir;
  // serve and web share the record layout but not the options.
  struct Serve {
    // `session_auth` starts as "cookie", the mode `read_serve` then yields when the option is
    // absent. `port` and `cors` stay text here, and are converted only after their validators have
    // accepted them.
    std::string port, host, cors, launch_token, session_auth = "cookie", dist_dir;
    std::vector<std::string> allow_origin, deny_read;
    bool no_auth = false, insecure_tls = false, lifetime_stdin = false;
  } serve, web;
  std::string prompt, model, reasoning_effort;
  bool quiet = false, verbose = false;
  std::string tui_session, tui_model;
  bool tui_continue = false;
  std::string session_id, out;
  std::vector<std::string> help_topic;
};

// The long help of options that have one; -h shows the short text only.
using LongHelp = std::vector<std::pair<CLI::Option*, std::string>>;

// Puts a period and a blank line after the short help, so short texts passed here must not end in
// a period themselves.
std::string long_text(const std::string& short_help, std::string_view more) {
  return short_help + ".\n\n" + std::string(more);
}

// Declares an option whose value may not be empty. Paths are not checked for UTF-8, as file names
// on Unix are plain bytes; `string_option` does the opposite, and lets an empty value through.
CLI::Option* path_option(CLI::App& app, const std::string& name, std::string& into,
                         const std::string& help) {
  return app.add_option(name, into, help)->check(kNotEmpty);
}

CLI::Option* string_option(CLI::App& app, const std::string& name, std::string& into,
                           const std::string& help) {
  return app.add_option(name, into, help)->check(kUtf8);
}

// A flag that counts as a usage error when given twice.
CLI::Option* single_flag(CLI::App& app, const std::string& name, bool& into,
                         const std::string& help) {
  auto* opt = app.add_flag(name, into, help);
  opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  return opt;
}

// Called for `serve` and for `web`, each with its own `Values::Serve`. The options keep references
// into `v`, so it has to be the record inside the `Definition`, not a temporary. The short texts
// that are used twice are held in locals, so that the long help begins with the same words as the
// short one.
void add_serve_options(CLI::App& sub, Values::Serve& v, LongHelp& long_help) {
  sub.add_option("--port", v.port,
                 "HTTP server bind port (default: server.port of config.yaml, else 8080). 0 lets "
                 "the system pick a free port, which the ready line names")
      ->type_name("PORT")
      ->check(kPort);
  string_option(sub, "--host", v.host,
                "HTTP server bind address (default: server.host of config.yaml, else 127.0.0.1)")
      ->type_name("HOST");
  sub.add_option("--cors", v.cors, "Enable/disable CORS (\"true\" or \"false\")")
      ->type_name("CORS")
      ->check(kBoolean);
  const std::string allow_origin =
      "Additional allowed request origin for the API auth check (repeatable)";
  // `allow_extra_args(false)` makes each use take exactly one value. A vector option would
  // otherwise swallow the words after it, so that in `--allow-origin A B` the word `B` would
  // become an origin rather than an unexpected argument. `TakeAll` then gathers the values of
  // repeated uses.
  auto* origin = sub.add_option("--allow-origin", v.allow_origin, allow_origin)
                     ->type_name("ORIGIN")
                     ->check(kUtf8)
                     ->allow_extra_args(false)
                     ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  long_help.emplace_back(
      origin,
      long_text(allow_origin,
                "Loopback origins (plain-HTTP origins of 127.0.0.1, localhost and [::1]) are "
                "always allowed. Use this to permit a desktop app webview origin that is not "
                "loopback, such as `app://localhost` or `http://app.localhost`. May be passed "
                "multiple times. Also settable via `server.allowed_origins` in config.yaml."));
  const std::string launch = "Pre-shared launch token (for desktop app integration)";
  // An empty token would let anyone stop the server with "{}".
  auto* token = string_option(sub, "--launch-token", v.launch_token, launch)
                    ->check(kNotEmpty)
                    ->type_name("LAUNCH_TOKEN");
  long_help.emplace_back(
      token, long_text(launch,
                       "If omitted, a random token is generated. The token is included in the "
                       "ready-signal JSON on stdout so the parent process can open the browser "
                       "with `?token=…`."));
  const std::string no_auth = "Disable browser auth (no token, no cookie)";
  auto* no_auth_opt = single_flag(sub, "--no-auth", v.no_auth, no_auth);
  long_help.emplace_back(
      no_auth_opt,
      long_text(no_auth, "Use this when auth is handled externally (e.g. a reverse proxy)."));
  const std::string session_auth =
      "Session authentication channel: `cookie` (default) or `token`";
  auto* session_auth_opt =
      sub.add_option("--session-auth", v.session_auth, session_auth)
          ->type_name("MODE")
          ->check(kSessionAuth);
  long_help.emplace_back(
      session_auth_opt,
      long_text(session_auth,
                "`cookie` (the default): a browser that opens the launch URL gets a cookie signed "
                "with a key kept in `<home>/auth-secret`, so the cookie outlives a restart; "
                "`brelm web` needs this mode. `token`: for an app that starts brelm itself. Only "
                "the launch token authenticates (an `Authorization: Bearer` header, or `?token=` "
                "on the WebSocket); no signing key is written to disk and no cookie is accepted, "
                "so a process that can only read files (a command the agent runs, say) finds no "
                "credential to use.") +
          "\n\nPossible values:\n- cookie: " + kSessionAuthCookieHelp + "\n- token:  " +
          kSessionAuthTokenHelp);
  // Uses the same pair of settings as `--allow-origin`: one path per use, and all uses kept.
  sub.add_option("--deny-read", v.deny_read,
                 "Fence a path off from the agent (repeatable): the read tools need "
                 "approval for it and a confined shell cannot read it. The embedding app passes "
                 "its OWN data directory (chat database, attachments, cookies), which brelm cannot "
                 "know. Adds to settings.yaml `security.extra_deny_read`")
      ->type_name("PATH")
      ->check(kNotEmpty)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  const std::string insecure =
      "Skip TLS certificate verification for ALL outbound HTTPS calls (LLM providers, OAuth "
      "endpoints, MCP servers, tool web fetches)";
  auto* insecure_opt = single_flag(sub, "--insecure-tls", v.insecure_tls, insecure);
  long_help.emplace_back(
      insecure_opt,
      long_text(insecure,
                "For development only — e.g. a dev endpoint whose certificate expired. The ONLY "
                "way to disable verification: the config.yaml key "
                "`network.insecure_skip_tls_verify` is ignored. Never pass it in production."));
  const std::string lifetime = "Tie the server's lifetime to the spawner's stdin pipe (TUI/desktop)";
  auto* lifetime_opt = single_flag(sub, "--lifetime-stdin", v.lifetime_stdin, lifetime);
  long_help.emplace_back(
      lifetime_opt,
      long_text(lifetime,
                "The spawning client passes a piped stdin and:\n"
                "- writes `{\"type\":\"shutdown\"}` (one JSON line) to stop the server "
                "gracefully (as `POST /shutdown` does);\n"
                "- closes its stdin when it exits. That end means the parent is gone: the server "
                "shuts down at once, whatever connections are still open.\n\n"
                "Nothing changes when stdin is a terminal (an interactive `brelm serve` never "
                "exits because of its own terminal)."));
  const std::string dist =
      "Serve a web GUI from the folder of its build (the one holding index.html)";
  auto* dist_opt = path_option(sub, "--dist-dir", v.dist_dir, dist)->type_name("DIR");
  long_help.emplace_back(
      dist_opt, long_text(dist,
                          "This build embeds no GUI, so `web` needs this option. Every path that "
                          "is not an API route is served from this folder, and a path it does not "
                          "hold gets `index.html` (single-page app)."));
}

// Fills the `run` part of `Values`. Rules between options are stated to the parser, so breaking
// one is a usage error with status 2 before `read_cli` is reached.
void add_run_options(CLI::App& run, Values& v, LongHelp& long_help) {
  // A name without dashes declares a positional, and `read_cli` asks for it by this id, not by
  // `PROMPT`. Stdin is not read here: an omitted prompt is passed on as an empty optional, and `-`
  // as the text "-".
  string_option(run, "prompt", v.prompt,
                "The prompt to run. Omit (or pass `-`) to read the prompt from stdin — e.g. `echo "
                "\"…\" | brelm run` or `cat brief.md | brelm run -`")
      ->type_name("PROMPT");
  auto* model = string_option(run, "--model", v.model,
                              "Override the model for this run, as `route/model` (e.g. "
                              "`openai-api/gpt-4o`) or just `model` (on the first live route)")
                    ->type_name("MODEL");
  // `needs(model)` makes `run --reasoning-effort high` fail unless `--model` is given too, so a
  // `RunArgs` with an effort also has a model.
  string_option(run, "--reasoning-effort", v.reasoning_effort,
                "Reasoning effort for this run (e.g. `low`, `medium`, `high`), sent to the model "
                "as-is. Omit to let the server pick its default. Requires `--model`, because the "
                "effort belongs to a concrete provider/model selection")
      ->type_name("LEVEL")
      ->needs(model);
  const std::string quiet =
      "Show only the answer (stdout) and errors (stderr): no tool calls, tool results, "
      "questions or warnings";
  auto* quiet_opt = single_flag(run, "--quiet", v.quiet, quiet);
  long_help.emplace_back(
      quiet_opt,
      long_text(quiet,
                "The console shows log lines of errors only (the log file under {home}/logs keeps "
                "everything). `--log-filter` still wins if given."));
  auto* verbose_opt =
      single_flag(run, "-v,--verbose", v.verbose,
                  "Show what happens behind the answer: debug log lines on the console (by "
                  "default it shows warnings and errors only), and every line of a failed turn's "
                  "end");
  // Declared after both options exist, since it takes the other one's pointer. `run --quiet -v` is
  // refused in either order.
  quiet_opt->excludes(verbose_opt);
  run.footer(
      "Exit status: 0 when the turn ended normally; 1 when it failed; 2 for a usage error; 3 when "
      "the model's output limit cut the answer short; 130, 143, 129 or 131 when Ctrl-C (SIGINT), "
      "SIGTERM, a hang-up (SIGHUP) or a quit (SIGQUIT, Ctrl-\\) interrupted it; 141 when standard output was closed (`brelm "
      "run … | head -n 1`).");
}

void add_tui_options(CLI::App& tui, Values& v) {
  string_option(tui, "--session", v.tui_session, "Resume this session by id")
      ->type_name("SESSION");
  single_flag(tui, "-c,--continue", v.tui_continue,
              "Resume the most recent session in the current working directory");
  string_option(tui, "--model", v.tui_model,
                "Initial model override, as `route/model` (e.g. `openai-api/gpt-4o`)")
      ->type_name("MODEL");
}

// `session_id` is required, so `read_cli` can copy it without asking whether it was given. A
// missing one is reported as "SESSION_ID is required", after `usage_error_text` swaps the id for
// the value name.
void add_trace_options(CLI::App& trace, Values& v) {
  string_option(trace, "session_id", v.session_id,
                "The session id (uuid) to trace: the name of its log, "
                "{home}/sessions/<folder>/<SESSION_ID>.jsonl")
      ->type_name("SESSION_ID")
      ->required();
  path_option(trace, "--out", v.out, "Write the trace to this file instead of stdout")
      ->type_name("OUT");
}

// The version option exists on the top level only; after a subcommand it is
// an unexpected argument rather than something the parent picks up.
void refuse_version_flag(CLI::App& sub) {
  // Without a version flag of its own, a subcommand would hand `--version` up to the top level
  // through `fallthrough`. The empty group keeps the flag out of the help, and `trigger_on_parse`
  // throws as soon as the flag is met instead of after the whole line. The error names `--version`
  // even when `-V` was typed.
  sub.add_flag_callback(
         "-V,--version",
         [] { throw CLI::ExtrasError(std::vector<std::string>{"--version"}); }, "")
      ->group("")
      ->trigger_on_parse();
}

// The grammar and all it points into. Options hold references to `v`, and `long_help`, `subs` and
// `help_sub` hold plain pointers to objects that `app` owns, so the record stays at one heap
// address and must outlive the parse. `help_sub` is kept out of `subs`, and so is not a help topic
// itself.
struct Definition {
  CLI::App app{kAbout};
  Values v;
  LongHelp long_help;
  std::map<std::string, CLI::App*> subs;
  CLI::App* help_sub = nullptr;
};

// Shared by the version flag and the shortcut in `parse_command_line`, so both print the same
// text.
std::string version_text() { return std::string(kDisplayName) + " " + kVersion; }

// Whether `name` is one of the arguments. A subcommand's options are
// declared only when its name is on the line: the parser can enter only a
// subcommand named there, and `help <name>` names the one it prints. The
// top-level help shows subcommands by name and summary alone, so a
// command line without one (`--version`, `--help`) builds none of their
// options.
bool on_line(const std::vector<std::string>& args, std::string_view name) {
  // Skips the program name, if there is one. A match may be a plain value, as in `run serve` where
  // `serve` is the prompt; the only cost is declaring options that go unused. A miss would matter,
  // because an entered subcommand would then lack its options.
  return std::find(args.begin() + (args.empty() ? 0 : 1), args.end(), name) != args.end();
}

// Builds the whole grammar without parsing anything. `args` is used only to decide which
// subcommands get their options.
std::unique_ptr<Definition> define(const std::string& program,
                                   const std::vector<std::string>& args) {
  auto def = std::make_unique<Definition>();
  CLI::App& app = def->app;
  Values& v = def->v;
  app.name(program);
  app.formatter(std::make_shared<HelpFormatter>());  // before the subcommands, which copy it
  // Both spellings are one flag and raise the same exception. The longer text of `--help` comes
  // from `asks_long_help`, which looks at the arguments before the parse.
  app.set_help_flag("-h,--help", "Print help (see more with '--help')");
  app.set_version_flag("-V,--version", version_text(), "Print version");
  // Global options given after the subcommand are handed up to here.
  app.fallthrough();
  // Exactly one subcommand: none is an error, and once one is entered, later words are no longer
  // taken as subcommands. That is why `help run` passes `run` to `help` as its topic.
  app.require_subcommand(1);

  // The defaults named in these help texts are not applied here. An omitted global option comes
  // out of `read_cli` unset.
  path_option(app, "--home", v.home,
              "Home directory: settings, keys, sessions and logs (default: $" +
                  config::home_variable_name() + ", else " + config::default_home_text() + ")")
      ->type_name("HOME");
  path_option(app, "--config", v.config, "Explicit config.yaml path (default: {home}/config.yaml)")
      ->type_name("CONFIG");
  path_option(app, "--settings", v.settings,
              "Explicit settings.yaml path (default: {home}/settings.yaml)")
      ->type_name("SETTINGS");
  const std::string workspace =
      "The folder the agent works in: where its tools read, write and run commands, where its "
      "sessions are filed, and whose `.ylorn/mcp.yaml` names project MCP servers (default: the "
      "process working directory)";
  auto* workspace_opt = path_option(app, "--workspace", v.workspace, workspace)
                            ->type_name("WORKSPACE");
  def->long_help.emplace_back(
      workspace_opt,
      long_text(workspace,
                "Project MCP servers are read from `<workspace>/.ylorn/mcp.yaml`, a file meant to "
                "be shared through version control. Such servers are untrusted: a server starts "
                "only after you approved that exact entry, with the RPC method "
                "`mcp/approve-project` (its name and the hash the log's warning shows), from a "
                "client of `brelm serve`."));
  string_option(app, "--log-filter", v.log_filter,
                "Which log lines the console shows, as a filter (e.g. \"info\" or "
                "\"info,brelm=debug\"); wins over `run --quiet` and `--verbose`")
      ->type_name("LOG_FILTER");
  app.add_option("--log-format", v.log_format,
                 "Format of the console's log lines: pretty, json or compact (default: log.format "
                 "of config.yaml, else pretty; compact for stdio)")
      ->type_name("LOG_FORMAT")
      ->check(one_of({"pretty", "json", "compact"}, "LOG_FORMAT"));
  app.add_option("--color", v.color,
                 "When log lines on the console are coloured: auto (only on a terminal, and not "
                 "when NO_COLOR is set), always (a pretty or compact log file too), or never "
                 "(default: auto)")
      ->type_name("WHEN")
      ->check(one_of({"auto", "always", "never"}, "COLOR"));
  app.add_option("--log-file", v.log_file,
                 "Enable (\"true\") or disable (\"false\") the rolling file log sink under the log "
                 "directory (default: enabled)")
      ->type_name("LOG_FILE")
      ->check(kBoolean);
  path_option(app, "--log-dir", v.log_dir, "Log output directory")->type_name("LOG_DIR");
  path_option(app, "--session-dir", v.session_dir, "Session log directory")
      ->type_name("SESSION_DIR");
  path_option(app, "--cache-dir", v.cache_dir, "Cache directory")->type_name("CACHE_DIR");
  path_option(app, "--preset-dir", v.preset_dir,
              "Preset override directory — `llm/*.json` files override/extend the built-in preset "
              "catalog by preset id, e.g. to point a route at a local or self-hosted server "
              "(default: {home}/presets)")
      ->type_name("PRESET_DIR");

  // CLI11 copies `fallthrough` into a subcommand when it is created, as it does the formatter, so
  // this loop has to come after the settings above. Otherwise `brelm run --home DIR` would not
  // find the global option.
  for (const Subcommand& s : kSubcommands) {
    CLI::App* sub = app.add_subcommand(s.name, s.about);
    sub->set_help_flag("-h,--help", "Print help");
    refuse_version_flag(*sub);
    def->subs[s.name] = sub;
  }
  // The loop above has entered every name, so `[]` finds an existing pointer and does not insert a
  // null one. `stdio` and `setup` have no options of their own.
  if (on_line(args, "serve")) add_serve_options(*def->subs["serve"], v.serve, def->long_help);
  if (on_line(args, "web")) add_serve_options(*def->subs["web"], v.web, def->long_help);
  if (on_line(args, "run")) add_run_options(*def->subs["run"], v, def->long_help);
  if (on_line(args, "tui")) add_tui_options(*def->subs["tui"], v);
  if (on_line(args, "trace")) add_trace_options(*def->subs["trace"], v);

  // Declared outside the table because it selects no mode: `parse_command_line` answers it before
  // `read_cli` could see it. The topic may hold several words, of which the first is looked up.
  def->help_sub = app.add_subcommand(
      "help", "Print this message or the help of the given subcommand(s)");
  def->help_sub->add_option("subcommand", v.help_topic, "The subcommand whose help to print")
      ->type_name("COMMAND");
  return def;
}

// Tells "not given" from "given" by the parser's count, not by the value. `count` throws for a
// name that was not declared on `app`, so each name here must match its declaration exactly.
std::optional<fs::path> path_of(const CLI::App& app, const std::string& name,
                                const std::string& value) {
  if (app.count(name) == 0) return std::nullopt;
  return fs::path(value);
}

// The same for text. As the count decides, a value given as an empty string stays different from
// an omitted one.
std::optional<std::string> text_of(const CLI::App& app, const std::string& name,
                                   const std::string& value) {
  if (app.count(name) == 0) return std::nullopt;
  return value;
}

// Reads the options of `serve` or `web`; `v` must be the record bound to that same `sub`, or
// counts and values would come from different subcommands.
app::ServeArgs read_serve(const CLI::App& sub, const Values::Serve& v) {
  app::ServeArgs out;
  // `kPort` has already limited the text to digits up to 65535, so `stoul` cannot throw and the
  // cast cannot lose bits. `--port 0` stores 0, which differs from leaving the port unset.
  if (sub.count("--port") > 0) out.port = static_cast<std::uint16_t>(std::stoul(v.port));
  out.host = text_of(sub, "--host", v.host);
  // Assigned only when the option was given, so an explicit `--cors false` can be told from no
  // `--cors` at all. The validator leaves "true" and "false" as the only texts.
  if (sub.count("--cors") > 0) out.cors = v.cors == "true";
  out.allow_origin = v.allow_origin;
  out.launch_token = text_of(sub, "--launch-token", v.launch_token);
  out.no_auth = v.no_auth;
  out.session_auth = v.session_auth == "token" ? app::SessionAuthMode::kToken
                                               : app::SessionAuthMode::kCookie;
  for (const std::string& p : v.deny_read) out.deny_read.emplace_back(p);
  out.insecure_tls = v.insecure_tls;
  out.lifetime_stdin = v.lifetime_stdin;
  out.dist_dir = path_of(sub, "--dist-dir", v.dist_dir);
  return out;
}

// Expects a successful parse and a `chosen` that is one of `kSubcommands`, not `help`. Its options
// can be counted because its name was on the line when `define` ran. The values are copied, so the
// result does not depend on the `Definition`.
app::Cli read_cli(const Definition& def, const CLI::App& chosen) {
  const CLI::App& app = def.app;
  const Values& v = def.v;
  app::Cli cli;
  // Global options are asked of the top-level app even when they were typed after the subcommand,
  // because the parser stored them there.
  cli.home = path_of(app, "--home", v.home);
  cli.config = path_of(app, "--config", v.config);
  cli.settings = path_of(app, "--settings", v.settings);
  cli.workspace = path_of(app, "--workspace", v.workspace);
  cli.log_filter = text_of(app, "--log-filter", v.log_filter);
  cli.log_format = text_of(app, "--log-format", v.log_format);
  if (app.count("--color") > 0) cli.color = log::parse_colour_choice(v.color);
  if (app.count("--log-file") > 0) cli.log_file = v.log_file == "true";
  cli.log_dir = path_of(app, "--log-dir", v.log_dir);
  cli.session_dir = path_of(app, "--session-dir", v.session_dir);
  cli.cache_dir = path_of(app, "--cache-dir", v.cache_dir);
  cli.preset_dir = path_of(app, "--preset-dir", v.preset_dir);

  const std::string name = chosen.get_name();
  if (name == "serve") {
    cli.mode = app::ServeMode{read_serve(chosen, v.serve)};
  } else if (name == "web") {
    cli.mode = app::WebMode{read_serve(chosen, v.web)};
  } else if (name == "stdio") {
    cli.mode = app::StdioMode{};
  } else if (name == "setup") {
    cli.mode = app::SetupMode{};
  } else if (name == "run") {
    app::RunArgs run;
    run.prompt = text_of(chosen, "prompt", v.prompt);
    run.model = text_of(chosen, "--model", v.model);
    run.reasoning_effort = text_of(chosen, "--reasoning-effort", v.reasoning_effort);
    run.quiet = v.quiet;
    run.verbose = v.verbose;
    cli.mode = app::RunMode{std::move(run)};
  } else if (name == "tui") {
    app::TuiArgs tui;
    tui.session = text_of(chosen, "--session", v.tui_session);
    tui.continue_session = v.tui_continue;
    tui.model = text_of(chosen, "--model", v.tui_model);
    cli.mode = app::TuiMode{std::move(tui)};
  } else {
    // Reached by elimination: `trace` is the one table name not compared above.
    app::TraceArgs trace;
    trace.session_id = v.session_id;
    trace.out = path_of(chosen, "--out", v.out);
    cli.mode = app::TraceMode{std::move(trace)};
  }
  return cli;
}

// Looks for the exact word `--help` and stops at `--`, after which words are no longer options.
// The scan can also hit an option's value, but that changes only descriptions, which show only if
// help is printed.
bool asks_long_help(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--") return false;
    if (args[i] == "--help") return true;
  }
  return false;
}

// The subcommand the parser got to, for usage lines and help.
const CLI::App* deepest(const CLI::App& app) {
  // Without a filter, `get_subcommands` returns the subcommands met in this parse, not those
  // declared. It holds one at most, so the front is the deepest; before any was entered, the
  // answer is the app itself.
  const auto subs = app.get_subcommands();
  return subs.empty() ? &app : subs.front();
}

// Prefixes a subcommand with the program's name, so an error inside `run` shows the usage of
// `brelm run` rather than of the whole program.
std::string usage_of(const CLI::App& app, const CLI::App& at) {
  std::string name = app.get_name();
  if (&at != &app) name += " " + at.get_name();
  return HelpFormatter().make_usage(&at, name);
}

// The arguments the parser did not expect, in the order they were typed
// (it collects them in its own order).
std::vector<std::string> unexpected_arguments(const CLI::App& app,
                                              const std::vector<std::string>& args) {
  // A multiset, because the same word can be left over more than once: for `run hi x x` it holds
  // `x` twice. Each typed argument that matches uses up one entry. A leftover that equals no typed
  // argument is not listed.
  std::multiset<std::string> left;
  for (std::string& a : app.remaining(true)) left.insert(std::move(a));
  std::vector<std::string> out;
  for (std::size_t i = 1; i < args.size(); ++i) {
    auto at = left.find(args[i]);
    if (at == left.end()) continue;
    out.push_back(args[i]);
    left.erase(at);
  }
  return out;
}

std::string subcommand_names(const CLI::App& app) {
  std::string names;
  // The filter that accepts everything makes CLI11 list all declared subcommands, `help` included,
  // instead of the parsed ones that `deepest` gets.
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    names += (names.empty() ? "" : ", ") + sub->get_name();
  }
  return names;
}

// The parser's text of a usage error, with what it leaves out: the
// subcommands to choose from when none (or an unknown one) was given, the
// value name of a missing positional, and unexpected arguments in the
// order they were typed.
std::string usage_error_text(const CLI::ParseError& e, const CLI::App& app, const CLI::App& at,
                             const std::vector<std::string>& args) {
  std::string text = e.what();
  if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
    const std::vector<std::string> extras = unexpected_arguments(app, args);
    // Nothing was left over, as can happen when `refuse_version_flag` threw the error itself; the
    // parser's own text already names the argument.
    if (extras.empty()) return text;
    std::string listed;
    for (const std::string& x : extras) listed += (listed.empty() ? "" : " ") + x;
    return (extras.size() == 1 ? "The following argument was not expected: "
                               : "The following arguments were not expected: ") +
           listed;
  }
  if (dynamic_cast<const CLI::RequiredError*>(&e) == nullptr) return text;
  // Compares with CLI11's wording. Should that wording differ, the code falls through and the
  // parser's text is returned unchanged.
  if (&at == &app && text == "A subcommand is required") {
    // A word where the subcommand goes is one this program does not have.
    for (const std::string& word : unexpected_arguments(app, args)) {
      // Options are passed over: `brelm srve` reports "unrecognized subcommand 'srve'", but `brelm
      // --foo` falls through to the message that a subcommand is required. The test for an empty
      // word protects `front()`.
      if (word.empty() || word.front() == '-') continue;
      return "unrecognized subcommand '" + word + "'; available subcommands: " +
             subcommand_names(app);
    }
    return text + "; available subcommands: " + subcommand_names(app);
  }
  for (const CLI::Option* opt : at.get_options()) {
    // The parser names a positional by its id, so "session_id is required" is matched here and
    // answered with the value name that the usage line shows.
    if (opt->get_positional() && text == opt->get_name() + " is required" &&
        !opt->get_type_name().empty()) {
      return opt->get_type_name() + " is required";
    }
  }
  return text;
}

}  // namespace

ParseOutcome parse_command_line(const std::vector<std::string>& args) {
  // Only the last part of the path is used, so `/usr/bin/brelm` appears as `brelm` in help and
  // usage lines.
  const std::string program =
      args.empty() ? std::string("brelm") : fs::path(args.front()).filename().string();
  ParseOutcome outcome;
  // The version alone is answered before the grammar is built: it is what
  // the parser would print for it, and scripts probe for it often.
  if (args.size() == 2 && (args[1] == "--version" || args[1] == "-V")) {
    outcome.out = version_text() + "\n";
    return outcome;
  }
  auto def = define(program, args);
  CLI::App& app = def->app;

  // Has to come after `define`, which creates the options, and before the parse, since the help
  // text is produced straight from the handler below.
  if (asks_long_help(args)) {
    for (auto& [opt, text] : def->long_help) opt->description(text);
    app.description(kLongAbout);
  }
  // A bare `brelm` counts as a usage error, with the help as its error text. This also returns for
  // an empty vector, for which `rend() - 1` below would be invalid.
  if (args.size() <= 1) {
    outcome.exit_code = 2;
    outcome.err = app.help();
    return outcome;
  }

  // Stopping one short of `rend()` drops the program name: `brelm run hi` becomes {"hi", "run"}.
  std::vector<std::string> rest(args.rbegin(), args.rend() - 1);  // CLI11 takes them reversed
  // The help and version requests derive from `ParseError`, so their handlers must stay ahead of
  // the general one, or `--help` would be reported as an error with status 2.
  try {
    app.parse(rest);
  } catch (const CLI::CallForHelp&) {
    // Called on the top-level app, `help` passes to the subcommand that was entered, so `brelm run
    // -h` prints the help of `run`.
    outcome.out = app.help();
    return outcome;
  } catch (const CLI::CallForAllHelp&) {
    outcome.out = app.help("", CLI::AppFormatMode::All);
    return outcome;
  } catch (const CLI::CallForVersion& e) {
    outcome.out = std::string(e.what()) + "\n";
    return outcome;
  } catch (const CLI::ParseError& e) {
    // Picks the app whose usage line follows the message: the entered subcommand, or the top level
    // if the parse failed before one.
    const CLI::App& at = *deepest(app);
    outcome.exit_code = 2;
    outcome.err = "error: " + usage_error_text(e, app, at, args) + "\n\n" + usage_of(app, at) +
                  "\nFor more information, try '--help'.\n";
    return outcome;
  }

  // A parse that succeeded has entered exactly one subcommand, so this is never the top-level app.
  const CLI::App* chosen = deepest(app);
  if (chosen == def->help_sub) {
    const std::vector<std::string>& topic = def->v.help_topic;
    // Checking the topic here keeps `subs.at` below from throwing. The usage shown is the top
    // level's, since the word names no subcommand.
    if (!topic.empty() && def->subs.count(topic.front()) == 0) {
      outcome.exit_code = 2;
      outcome.err = "error: unrecognized subcommand '" + topic.front() + "'\n\n" +
                    usage_of(app, app) + "\nFor more information, try '--help'.\n";
      return outcome;
    }
    // Without a topic the formatter is called directly: `app.help()` would pass to the entered
    // subcommand, which is `help` itself, and print its help. With a topic, `define` has declared
    // that subcommand's options, because its name is on the line.
    outcome.out = topic.empty() ? app.get_formatter()->make_help(&app, program,
                                                                 CLI::AppFormatMode::Normal)
                                : def->subs.at(topic.front())->help(program);
    return outcome;
  }
  outcome.cli = read_cli(*def, *chosen);
  return outcome;
}

}  // namespace brelm::cmd
