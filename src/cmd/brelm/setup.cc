/*
 * Drives a terminal dialogue in a fixed order: configuration and catalogue first, then a numbered
 * list, a choice, a hidden key, an attempt to store it and a model fetch. The input helpers keep a
 * failed read, the end of input and an empty line apart, so the loops above them can stop on the
 * first two and ask again on the third. Prompts pass through buffered stdout while answers are
 * read straight from the descriptor, so a prompt is flushed before its read. The numbers shown,
 * the parsed choice and the order of the options must stay in step, because the choice indexes
 * that vector.
 */
#include "cmd/brelm/setup.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string_view>

#include "auth/file_store.h"
#include "auth/token_exchange.h"
#include "base/utf8.h"
#include "cmd/brelm/command_line.h"
#include "app/app.h"
#include "routes/catalog.h"
#include "routes/model_fetcher.h"

namespace brelm::cmd {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRequiredLine = "(required — Ctrl-C to quit)\n";

// Success means that stdio took all the bytes, not that they are on screen; flush_out does that.
// Empty text succeeds, since both counts are 0.
base::Status write_out(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
    return base::Fail(base::errno_error("write stdout", errno));
  }
  return {};
}

// Needed after a prompt: it has no newline, so it could otherwise stay in the buffer while the
// program waits for an answer.
base::Status flush_out() {
  if (std::fflush(stdout) != 0) return base::Fail(base::errno_error("flush stdout", errno));
  return {};
}

// One line from standard input, without its line end; none at end of input.
base::Expected<std::optional<std::string>> read_raw_line(std::string_view context) {
  // One byte per call takes nothing past the newline, so further pasted lines stay in the
  // terminal's queue instead of a buffer here.
  std::string line;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0) {
      // A signal interrupted the read before it got a byte; what is already in the line is kept.
      if (errno == EINTR) continue;
      return base::Fail(base::errno_error(context, errno));
    }
    if (n == 0) {
      // Text cut off by the end of input still counts as a line: "abc" without a newline returns
      // "abc", and only an end with nothing read returns none.
      if (line.empty()) return std::optional<std::string>();
      break;
    }
    if (c == '\n') break;
    line += c;
  }
  return std::optional<std::string>(std::move(line));
}

// Writes `prompt`, reads one line, trims it; none at end of input.
base::Expected<std::optional<std::string>> read_stdin_line(std::string_view prompt) {
  if (auto w = write_out(prompt); !w) return base::Fail(w.error());
  if (auto f = flush_out(); !f) return base::Fail(f.error());
  auto line = read_raw_line("read stdin");
  if (!line) return base::Fail(line.error());
  if (!*line) return std::optional<std::string>();
  return std::optional<std::string>(std::string(base::trim_white_space(**line)));
}

// Asks until the trimmed answer has text, so a line of spaces counts as empty. The end of input
// has to be an error here, as asking again would loop forever.
base::Expected<std::string> require_input_line(std::string_view prompt) {
  for (;;) {
    auto line = read_stdin_line(prompt);
    if (!line) return base::Fail(line.error());
    if (!*line) return base::Fail(base::Error("input closed — setup aborted"));
    if (!(*line)->empty()) return std::move(**line);
    if (auto w = write_out(kRequiredLine); !w) return base::Fail(w.error());
  }
}

// Echo off for as long as it lives.
class EchoOff {
 public:
  EchoOff() {
    // On failure active_ stays false, which keeps the destructor from applying the zeroed saved_
    // to the terminal.
    if (::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // ECHONL still echoes the newline in line mode, so Enter visibly ends the hidden entry.
    quiet.c_lflag |= ECHONL;
    active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    // Runs on the early returns too, so an error does not leave the user's shell without echo.
    // TCSAFLUSH also discards unread input, such as the later lines of a multi-line paste, before
    // echo returns.
    if (active_) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
  }

 private:
  termios saved_{};
  bool active_ = false;
};

base::Expected<std::string> read_secret_line() {
  for (;;) {
    // Declared outside the block so that the result outlives echo_off: the terminal is restored
    // before any error or reminder is handled.
    base::Expected<std::optional<std::string>> line = std::optional<std::string>();
    {
      // Echo goes off before the prompt shows: switching it drops what was
      // typed ahead, so a key typed as soon as the prompt appears must
      // find it off already (and is never echoed).
      EchoOff echo_off;
      if (auto w = write_out("API key (input hidden — type or paste, then Enter): "); !w) {
        return base::Fail(w.error());
      }
      if (auto f = flush_out(); !f) return base::Fail(f.error());
      line = read_raw_line("read secret input");
    }
    if (!line) return base::Fail(line.error());
    if (!*line) return base::Fail(base::Error("read secret input: unexpected end of file"));
    const std::string key(base::trim_white_space(**line));
    if (!key.empty()) {
      // The echoed Enter has already ended the prompt line, so this one leaves a blank line.
      if (auto w = write_out("\n"); !w) return base::Fail(w.error());
      return key;
    }
    if (auto w = write_out(kRequiredLine); !w) return base::Fail(w.error());
  }
}

std::string label_of(const config::LlmPresetCatalogEntry& preset,
                     const config::LlmPresetChannel& channel) {
  return preset.name + " — " + channel.label;
}

}  // namespace

// Keeps the catalogue's order, presets first and channels within each, and that order becomes the
// numbering the user sees. Sign-in channels take no number.
SetupRoutes setup_routes(const std::vector<config::LlmPresetCatalogEntry>& presets) {
  SetupRoutes routes;
  for (const auto& preset : presets) {
    for (const auto& channel : preset.channels) {
      if (channel.default_auth == config::AuthStrategyKind::kApiKeyEnv) {
        routes.options.push_back(
            {preset.id, channel.id, label_of(preset, channel), channel.base_url});
      } else {
        routes.sign_in_labels.push_back(label_of(preset, channel));
      }
    }
  }
  return routes;
}

std::optional<std::size_t> parse_route_choice(std::string_view answer, std::size_t n) {
  // std::from_chars accepts no leading plus, so a single one is removed by hand: "+2" becomes "2".
  if (!answer.empty() && answer.front() == '+') answer.remove_prefix(1);
  // A sign still in front here was a second one or a minus: "++2" has become "+2" and is refused.
  if (answer.empty() || answer.front() == '+' || answer.front() == '-') return std::nullopt;
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(answer.data(), answer.data() + answer.size(), value);
  // The whole answer must be digits: "1.0" stops at the dot and "2 " at the space, so end falls
  // short. A number too large for size_t sets ec instead.
  if (ec != std::errc() || end != answer.data() + answer.size()) return std::nullopt;
  // The result stays 1-based; with n = 7, both 0 and 8 are refused.
  if (value < 1 || value > n) return std::nullopt;
  return value;
}

std::string model_list_summary(const std::vector<std::string>& ids) {
  std::string joined;
  for (std::size_t i = 0; i < ids.size() && i < 5; ++i) {
    if (i > 0) joined += ", ";
    joined += ids[i];
  }
  // The count is the whole list, not the remainder: six ids show five and then "(6 models)". An
  // empty list gives an empty string.
  if (ids.size() >= 6) joined += ", … (" + std::to_string(ids.size()) + " models)";
  return joined;
}

base::Status run_setup(const app::Cli& cli, async::Runtime& runtime) {
  // 1. Interactive only.
  if (!::isatty(STDIN_FILENO)) {
    return base::Fail(base::Error(
        "`brelm setup` is interactive — run it in a terminal. For scripts: set the route's key "
        "variable (e.g. OPENAI_API_API_KEY) and pass `run --model` (README §1.3)."));
  }
  // 2, 3. Home and configuration.
  auto loaded = app::load_configuration(cli);
  if (!loaded) return base::Fail(std::move(loaded.error()));
  config::Config config = std::move(loaded->config);
  // The command line wins over the loaded value, and this must come before load_presets reads the
  // path.
  if (cli.preset_dir) config.paths.preset_dir = *cli.preset_dir;

  // 4. Credential store.
  auto store =
      auth::build_credential_store(config.credentials, config.paths.home, runtime.blocking());
  if (!store) return base::Fail(base::Error(store.error().message()).wrap("build credential store"));
  std::shared_ptr<protocol::credentials::CredentialStore> credentials = std::move(*store);

  // 5, 6. Catalogue and the routes it offers.
  const routes::catalog::Catalog presets = routes::catalog::load_presets(config.paths.preset_dir);
  const SetupRoutes routes = setup_routes(presets);
  // Without this stop the prompt would offer "1-0" and no answer could ever be accepted.
  if (routes.options.empty()) {
    return base::Fail(base::Error(
        "no provider routes available in this build (no preset channels, custom providers "
        "disabled)"));
  }

  // 7-9. The list.
  std::string text = std::string(kDisplayName) + " setup — connect a model provider\n\n";
  for (std::size_t i = 0; i < routes.options.size(); ++i) {
    const SetupRouteOption& o = routes.options[i];
    text += "  " + std::to_string(i + 1) + ". " + o.label + "  (" + o.base_url + ")\n";
  }
  if (!routes.sign_in_labels.empty()) {
    std::string labels;
    // The separator goes before each label but the first, so two labels give "A, B" with nothing
    // to strip at the end.
    for (const std::string& l : routes.sign_in_labels) labels += (labels.empty() ? "" : ", ") + l;
    text += "\nSign-in routes (" + labels +
            ") take a sign-in, not a key: an app connected to `brelm serve` signs in for them; this "
            "wizard cannot.\n";
  }
  text += "\n";
  if (auto w = write_out(text); !w) return base::Fail(w.error());

  // 10. The choice.
  const std::size_t n = routes.options.size();
  std::size_t choice = 0;
  for (;;) {
    auto answer = require_input_line("Route [1-" + std::to_string(n) + "]: ");
    if (!answer) return base::Fail(answer.error());
    // The answer arrives trimmed, which the parser relies on, since it refuses surrounding spaces.
    // A refused answer asks again; a closed or failed input has already returned above.
    if (auto c = parse_route_choice(*answer, n)) {
      choice = *c;
      break;
    }
    if (auto w = write_out("enter a number between 1 and " + std::to_string(n) + "\n"); !w) {
      return base::Fail(w.error());
    }
  }
  // The parser guarantees 1..n, so the index is in range: choice 3 reads options[2].
  const SetupRouteOption& option = routes.options[choice - 1];

  // 11, 12. The route and its key reference.
  const config::LlmPresetCatalogEntry* preset =
      routes::catalog::find_preset(presets, option.preset_id);
  if (preset == nullptr) return base::Fail(base::Error("preset " + option.preset_id + " not in catalog"));
  const config::LlmPresetChannel* channel = preset->channel(option.channel_id);
  if (channel == nullptr) {
    return base::Fail(base::Error("channel " + option.channel_id + " not in preset " + option.preset_id));
  }
  config::ProviderProfile profile;
  // For preset "openai" and channel "api" this is "openai-api". The same id later finds the
  // route's entry in the fetch results, so both uses must match.
  profile.id = option.preset_id + "-" + option.channel_id;
  profile.provider = option.preset_id;
  profile.channel = option.channel_id;
  const std::optional<std::string> key_ref = config::api_key_ref(profile, channel);
  // Checked before the prompt, so nobody types a key that has no name to be stored under.
  if (!key_ref) return base::Fail(base::Error("route has no API-key credential ref"));

  // 13, 14. The key.
  if (auto w = write_out("\nRoute: " + profile.id + " (" + preset->name + " — " + channel->label +
                         ")\nThe key is stored as " + *key_ref + "; the environment variable " +
                         *key_ref + ", when set, is used instead.\n");
      !w) {
    return base::Fail(w.error());
  }
  auto key = read_secret_line();
  if (!key) return base::Fail(key.error());

  // 15. Store it.
  const protocol::credentials::CredentialRef ref{*key_ref};
  // Waits for the write to finish, because the fetch below is handed the same store. The key is
  // moved out and must not be used after this.
  const base::Status stored = runtime.block_on(credentials->set(ref, std::move(*key)));
  // A failed store does not end the wizard: the environment variable can supply the key instead,
  // so the fetch is tried either way.
  if (stored) {
    if (auto w = write_out("Saved to the credential store.\n"); !w) return base::Fail(w.error());
  } else {
    if (auto w = write_out("Not stored: " + stored.error().message + "\nThe route reads env var " +
                           *key_ref + " first — if it is set at launch, you are done.\n");
        !w) {
      return base::Fail(w.error());
    }
  }

  // 16-19. Verify the route by its model list.
  if (auto w = write_out("Fetching the model list…\n"); !w) return base::Fail(w.error());
  // Only stdin was checked to be a terminal. If stdout is a pipe, the notice would otherwise sit
  // in the buffer for the whole fetch.
  if (auto f = flush_out(); !f) return base::Fail(f.error());
  std::shared_ptr<auth::OAuthTokenExchanger> exchanger;
  // A failure here is not reported; exchanger stays null and the fetch goes ahead with it.
  if (auto created = auth::HttpTokenExchanger::create(runtime.executor())) {
    exchanger = std::move(*created);
  }
  const std::vector<config::ProviderProfile> route_list{profile};
  auto outcomes = runtime.block_on(routes::model_fetcher::load_channel_models(
      std::chrono::nanoseconds(0), presets, route_list, credentials, exchanger,
      config.paths.cache_dir, runtime.blocking()));
  const auto found = outcomes.find(profile.id);
  // No entry at all is an error of the command, unlike an entry without models, which ends in a
  // printed message below.
  if (found == outcomes.end()) {
    return base::Fail(base::Error("model fetch returned no result for " + profile.id));
  }
  const routes::model_fetcher::FetchResult& outcome = found->second;
  // Any model counts as proof that the route works, even if the result also carries an error.
  if (!outcome.models.empty()) {
    std::vector<std::string> ids;
    for (const auto& m : outcome.models) ids.push_back(m.id);
    return write_out("Route " + profile.id + " is live: " + model_list_summary(ids) +
                     "\nNext: `brelm tui` to start a session, or `brelm run \"…\"` for one "
                     "prompt.\n");
  }
  // The status returned is that of the write, so a failed fetch alone does not make the command
  // fail. An empty list without an error text reads "unknown error".
  return write_out("Key saved, but the model fetch failed: " +
                   outcome.error.value_or("unknown error") +
                   "\nRe-run `brelm setup` with a valid key, or check the endpoint — the route "
                   "stays dormant until then.\n");
}

}  // namespace brelm::cmd
