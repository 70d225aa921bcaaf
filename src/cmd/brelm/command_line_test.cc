/*
 * Checks the whole command-line grammar in-process, by turning one-line strings into argument
 * vectors and comparing what the parser returns. A line goes through split and parse to a
 * ParseOutcome. Tests of rejected or help-only lines inspect that outcome directly, while tests of
 * accepted lines go through parsed, which reports a failure and hands on the Cli. The table-driven
 * tests run each row independently with EXPECT checks, so one bad row does not hide the others.
 * Expected messages, help wording and column layout are spelled out literally, so changing a text
 * in the grammar can require changing a row here.
 */
#include "cmd/brelm/command_line.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace brelm::cmd {
namespace {

// Splits on whitespace only and puts a fixed program path first, whose file name is the "brelm"
// seen in the expected usage lines. There is no quoting: "run hello world" gives four elements, so
// an argument containing a space cannot be written this way. Only a word that is exactly ''
// becomes an empty argument, as in "run ''", which gives {"/usr/bin/brelm", "run", ""}.
std::vector<std::string> split(std::string_view line) {
  std::vector<std::string> out{"/usr/bin/brelm"};
  std::istringstream in{std::string(line)};
  std::string word;
  while (in >> word) out.push_back(word == "''" ? std::string() : word);
  return out;
}

// For lines expected to fail or to print something; the outcome is returned unchecked.
ParseOutcome parse(std::string_view line) { return parse_command_line(split(line)); }

// For lines expected to parse. The check is EXPECT because ASSERT cannot be used in a function
// that returns a value. After a failure the caller therefore still gets a default Cli, and a
// std::get for another mode than the default one then throws, so the first reported failure is the
// one to read.
app::Cli parsed(std::string_view line) {
  ParseOutcome outcome = parse(line);
  EXPECT_TRUE(outcome.cli.has_value()) << line << "\n" << outcome.err;
  return outcome.cli.value_or(app::Cli{});
}

// Rows cover both neighbours of the port range, 65536 and -1, as well as text and a signed number.
// Placement matters too: "--port 9000 serve" fails because only global options may precede the
// subcommand.
TEST(CommandLine, UsageErrorsExitTwoOnStandardErrorOnly) {
  // '' stands for an empty argument.
  const std::string_view kErrors[] = {
      "--home /tmp/h",                    // no subcommand
      "frobnicate",                       // unknown subcommand
      "--port 9000 serve",                // serve option before the subcommand
      "stdio --deny-read /x",             // stdio takes no serve options
      "run hello world",                  // the prompt is one argument
      "run --reasoning-effort high x",    // needs --model
      "run -v --quiet x",                 // --quiet excludes --verbose
      "run --quiet --quiet x",            // a flag given twice
      "--log-file yes serve",             // boolean values are true or false
      "--home '' serve",                  // empty path
      "--home /a --home /b serve",        // single-valued option given twice
      "trace",                            // SESSION_ID is required
      "serve -V",                         // version only on the top level
      "serve --port 65536",
      "serve --port -1",
      "serve --port abc",
      "serve --port +5",
      "serve --session-auth Token",       // names are compared exactly
      "serve --deny-read ''",
      "serve --dist-dir ''",
      "serve --launch-token ''",
      "serve --no-auth --no-auth",
      "serve --cors",                     // missing value
      "serve --cors maybe",
      "setup extra",                      // setup takes nothing
      "stdio --model x",
      "tui --bogus",
      "help nosuch",
      "--log-format xml serve",           // the three formats only
  };
  for (std::string_view line : kErrors) {
    const ParseOutcome outcome = parse(line);
    EXPECT_FALSE(outcome.cli.has_value()) << line;
    EXPECT_EQ(outcome.exit_code, 2) << line;
    EXPECT_TRUE(outcome.out.empty()) << line;
    // A usage error must also show the usage line, not just the message.
    EXPECT_NE(outcome.err.find("Usage:"), std::string::npos) << line << "\n" << outcome.err;
  }
}

TEST(CommandLine, UsageErrorsNameWhatIsMissingAndUsageLinesTheValues) {
  // The error must open the standard error text, while the usage line may stand anywhere in it. An
  // error given without a final newline, as in the "--x" row, leaves room for more text after it.
  struct Case {
    std::string_view line;
    std::string_view error;
    std::string_view usage;
  };
  // The usage line belongs to the subcommand that was recognised, even when the bad option is a
  // global one: "--log-format xml serve" shows the usage of serve. With no recognised subcommand,
  // the top-level usage appears.
  const Case kCases[] = {
      {"--home /tmp/h",
       "error: A subcommand is required; available subcommands: serve, stdio, run, web, setup, "
       "tui, trace, help\n",
       "Usage: brelm [OPTIONS] SUBCOMMAND\n"},
      {"trace", "error: SESSION_ID is required\n", "Usage: brelm trace [OPTIONS] SESSION_ID\n"},
      {"run hello world", "error: The following argument was not expected: world\n",
       "Usage: brelm run [OPTIONS] [PROMPT]\n"},
      {"frobnicate",
       "error: unrecognized subcommand 'frobnicate'; available subcommands: serve, stdio, run, "
       "web, setup, tui, trace, help\n",
       "Usage: brelm [OPTIONS] SUBCOMMAND\n"},
      {"--home /tmp/h frobnicate --x", "error: unrecognized subcommand 'frobnicate'", "Usage: brelm"},
      // In the order they were typed.
      {"stdio --deny-read /x", "error: The following arguments were not expected: --deny-read /x\n",
       "Usage: brelm stdio [OPTIONS]\n"},
      {"setup one two", "error: The following arguments were not expected: one two\n",
       "Usage: brelm setup [OPTIONS]\n"},
      {"--log-format xml serve",
       "error: --log-format: invalid value 'xml' [possible values: pretty, json, compact]\n",
       "Usage: brelm serve [OPTIONS]\n"},
  };
  for (const Case& c : kCases) {
    const ParseOutcome outcome = parse(c.line);
    // rfind with position 0 can match only at the start, so this is a "starts with" test: 0 for a
    // prefix, npos for anything else.
    EXPECT_EQ(outcome.err.rfind(c.error, 0), 0u) << c.line << "\n" << outcome.err;
    EXPECT_NE(outcome.err.find(c.usage), std::string::npos) << c.line << "\n" << outcome.err;
  }
  // The same usage line must appear in requested help, which goes to standard output instead.
  EXPECT_NE(parse("run --help").out.find("Usage: brelm run [OPTIONS] [PROMPT]\n"), std::string::npos);
}

// The search is case-sensitive, so an error that merely echoes the rejected "Token" would not
// satisfy the check for "token".
TEST(CommandLine, SessionAuthErrorListsTheValues) {
  const ParseOutcome outcome = parse("serve --session-auth Token");
  EXPECT_NE(outcome.err.find("cookie"), std::string::npos) << outcome.err;
  EXPECT_NE(outcome.err.find("token"), std::string::npos) << outcome.err;
}

// With no arguments at all the help takes the place of an error message, but the status stays 2.
// This differs from "--home /tmp/h", where something was typed and the missing subcommand is
// reported.
TEST(CommandLine, EmptyCommandLineShowsHelpOnStandardErrorWithStatusTwo) {
  const ParseOutcome outcome = parse_command_line({"/x/brelm"});
  EXPECT_EQ(outcome.exit_code, 2);
  EXPECT_TRUE(outcome.out.empty());
  EXPECT_NE(outcome.err.find("Usage: brelm"), std::string::npos) << outcome.err;
  EXPECT_NE(outcome.err.find("serve"), std::string::npos);
}

TEST(CommandLine, GlobalOptionsAnywhereGiveTheSameCli) {
  // The three lines are compared as whole Cli values. The literal checks below are still needed,
  // since three equally wrong results would compare equal.
  const app::Cli a = parsed("--log-format json run hi");
  EXPECT_EQ(a, parsed("run --log-format json hi"));
  EXPECT_EQ(a, parsed("run hi --log-format json"));
  EXPECT_EQ(a.log_format, "json");
  const auto& run = std::get<app::RunMode>(a.mode).args;
  EXPECT_EQ(run.prompt, "hi");
}

// Each path has a different value, so an option stored in another option's field is noticed.
TEST(CommandLine, ReadsEveryGlobalOption) {
  const app::Cli cli = parsed(
      "--home /h --config /c.yaml --settings /s.yaml --workspace /w --log-filter info,brelm=debug "
      "--log-format compact --log-file false --log-dir /l --session-dir /sd --cache-dir /cd "
      "--preset-dir /pd setup");
  EXPECT_EQ(cli.home, "/h");
  EXPECT_EQ(cli.config, "/c.yaml");
  EXPECT_EQ(cli.settings, "/s.yaml");
  EXPECT_EQ(cli.workspace, "/w");
  EXPECT_EQ(cli.log_filter, "info,brelm=debug");
  EXPECT_EQ(cli.log_format, "compact");
  EXPECT_EQ(cli.log_file, false);
  EXPECT_EQ(cli.log_dir, "/l");
  EXPECT_EQ(cli.session_dir, "/sd");
  EXPECT_EQ(cli.cache_dir, "/cd");
  EXPECT_EQ(cli.preset_dir, "/pd");
  EXPECT_TRUE(std::holds_alternative<app::SetupMode>(cli.mode));

  // A default-constructed Cli must equal a bare stdio command line, so a new field whose parsed
  // default differs from its initialiser fails here.
  const app::Cli bare = parsed("stdio");
  EXPECT_EQ(bare, app::Cli{});  // nothing given, stdio
  // Together with the false above, this shows that the value is read and not just the presence of
  // the option.
  EXPECT_EQ(parsed("--log-file true stdio").log_file, true);
  EXPECT_EQ(parsed("--log-format json stdio").log_format, "json");
}

TEST(CommandLine, ServeOptions) {
  // Copied, not bound by reference, because parsed returns a temporary that is gone after this
  // statement.
  const app::ServeArgs defaults = std::get<app::ServeMode>(parsed("serve").mode).args;
  EXPECT_EQ(defaults, app::ServeArgs{});
  // Comparing with ServeArgs{} would hold for whatever default the struct has; this line pins the
  // default itself.
  EXPECT_EQ(defaults.session_auth, app::SessionAuthMode::kCookie);

  // Port 0 is the lowest accepted value. The launch token, --no-auth and --session-auth are
  // accepted together: parsing does not treat them as exclusive.
  const app::Cli cli = parsed(
      "serve --port 0 --host ::1 --cors false --allow-origin a --allow-origin b --launch-token t "
      "--no-auth --session-auth token --deny-read /x --deny-read /y --insecure-tls "
      "--lifetime-stdin --dist-dir d");
  const app::ServeArgs& s = std::get<app::ServeMode>(cli.mode).args;
  EXPECT_EQ(s.port, 0);
  EXPECT_EQ(s.host, "::1");
  EXPECT_EQ(s.cors, false);
  // Repeated list options collect their values in the order typed, whereas a single-valued option
  // such as --home is rejected when repeated.
  EXPECT_EQ(s.allow_origin, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.launch_token, "t");
  EXPECT_TRUE(s.no_auth);
  EXPECT_EQ(s.session_auth, app::SessionAuthMode::kToken);
  EXPECT_EQ(s.deny_read, (std::vector<std::filesystem::path>{"/x", "/y"}));
  EXPECT_TRUE(s.insecure_tls);
  EXPECT_TRUE(s.lifetime_stdin);
  EXPECT_EQ(s.dist_dir, "d");

  // The highest accepted port; 65536 is among the usage errors.
  EXPECT_EQ(std::get<app::ServeMode>(parsed("serve --port 65535").mode).args.port, 65535);
  EXPECT_EQ(std::get<app::WebMode>(parsed("web --dist-dir d").mode).args.dist_dir, "d");
}

TEST(CommandLine, RunTuiAndTraceOptions) {
  const auto run = std::get<app::RunMode>(
      parsed("run --model openai/gpt-4o --reasoning-effort high -v x").mode).args;
  EXPECT_EQ(run.model, "openai/gpt-4o");
  EXPECT_EQ(run.reasoning_effort, "high");
  EXPECT_TRUE(run.verbose);
  EXPECT_FALSE(run.quiet);
  EXPECT_EQ(run.prompt, "x");

  // The prompt is optional to the parser, so a bare run gives the default arguments.
  EXPECT_EQ(std::get<app::RunMode>(parsed("run").mode).args, app::RunArgs{});
  // A lone dash is taken as the prompt, not as an option, and is passed on unchanged.
  EXPECT_EQ(std::get<app::RunMode>(parsed("run -").mode).args.prompt, "-");
  EXPECT_EQ(std::get<app::RunMode>(parsed("run ''").mode).args.prompt, "");  // rejected later

  const auto tui = std::get<app::TuiMode>(parsed("tui -c --session abc").mode).args;
  EXPECT_TRUE(tui.continue_session);
  EXPECT_EQ(tui.session, "abc");

  const auto trace = std::get<app::TraceMode>(parsed("trace 1234 --out t.jsonl").mode).args;
  EXPECT_EQ(trace.session_id, "1234");
  EXPECT_EQ(trace.out, "t.jsonl");
}

TEST(CommandLine, HelpAndVersionGoToStandardOutputWithStatusZero) {
  // Both texts refer to standard output, and an empty lacks means there is nothing to exclude.
  struct Case {
    std::string_view line;
    std::string_view contains;
    std::string_view lacks;
  };
  // Several phrases appear twice, required under --help and excluded under -h. Keep such pairs in
  // step: once a phrase is reworded, its exclusion passes without testing anything. Layout rows
  // depend on the description column: "  --reasoning-effort LEVEL" is 26 characters, and four
  // spaces bring the text to column 30, where continuation lines also start.
  const Case kCases[] = {
      {"-V", "Y-Lorn 0.3.0\n", ""},
      {"--version", "Y-Lorn 0.3.0\n", ""},
      {"-h", "--workspace", "version control"},  // -h: short texts
      {"--help", "version control", ""},          // --help: long texts
      {"--help", "Options on the command line override `config.yaml`", ""},
      {"help", "trace", ""},
      {"help run", "--reasoning-effort", ""},
      {"run -h", "--quiet", "--log-filter` still wins"},
      {"run --help", "`--log-filter` still wins if given.", ""},
      {"serve --help", "cookie: HMAC-signed browser cookie", ""},
      {"serve -h", "--lifetime-stdin", "No-op when stdin is a TTY"},
      // Needs and Excludes stand on lines of their own, not in the name
      // column.
      {"run -h", "  --reasoning-effort LEVEL    Reasoning effort", "Needs: --model\n                              Reasoning"},
      {"run -h", "concrete provider/model selection\n                              Needs: --model\n", "LEVEL Needs"},
      {"run --help", "if given.\n                              Excludes: --verbose\n  -v,--verbose  ", "--quiet Excludes"},
      {"run -h", "a failed turn's end\n                              Excludes: --quiet\n", ""},
      // Each text says what the option does here, and what to do.
      {"run -h", "--quiet                     Show only the answer (stdout) and errors (stderr): "
                 "no tool calls, tool results, questions or warnings", "tool calls go to stderr)"},
      {"-h", "The folder the agent works in: where its tools read, write and run commands, where "
             "its sessions are filed", "project-scope MCP layer"},
      {"--help", "with the RPC method `mcp/approve-project` (its name and the hash", ""},
      {"-h", "pretty, json or compact (default: log.format of config.yaml, else pretty", ""},
      {"stdio --help", "Methods: initialize, session/prompt (params session_id and content_blocks",
       "MCP-style"},
      {"trace --help", "Print the behaviour trace of one session", "sidecar"},
      {"trace --help", "Write the trace to this file instead of stdout", "Fold one"},
      {"run -h", "Exit status: 0 when the turn ended normally; 1 when it failed; 2 for a usage "
                 "error; 3 when the model's output limit cut the answer short;", ""},
      {"serve -h", "(default: server.port of config.yaml, else 8080). 0 lets the system pick", ""},
      {"serve -h", "(default: server.host of config.yaml, else 127.0.0.1)", ""},
      {"serve --help", "`cookie` (the default): a browser that opens the launch URL", "anymore"},
      {"serve --help", "no cookie is accepted, so a process that can only read files", "DESKTOP"},
      {"serve --help", "passes a piped stdin and:\n                              - writes "
                       "`{\"type\":\"shutdown\"}`", ""},
      {"serve --help", "does);\n                              - closes its stdin when it exits", ""},
  };
  for (const Case& c : kCases) {
    const ParseOutcome outcome = parse(c.line);
    // Status 0 does not imply a parsed command line, so callers have to look at cli before using
    // it.
    EXPECT_FALSE(outcome.cli.has_value()) << c.line;
    EXPECT_EQ(outcome.exit_code, 0) << c.line;
    EXPECT_TRUE(outcome.err.empty()) << c.line << outcome.err;
    EXPECT_NE(outcome.out.find(c.contains), std::string::npos) << c.line << "\n" << outcome.out;
    // The guard is needed because searching for an empty string finds it at position 0, which
    // would fail every row without an exclusion.
    if (!c.lacks.empty()) {
      EXPECT_EQ(outcome.out.find(c.lacks), std::string::npos) << c.line << "\n" << outcome.out;
    }
  }
  // The rows only search for the version text; this requires it to be the entire output.
  EXPECT_EQ(parse("-V").out, "Y-Lorn 0.3.0\n");
}

}  // namespace
}  // namespace brelm::cmd
