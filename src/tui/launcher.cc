#include "tui/launcher.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "async/task.h"
#include "base/utf8.h"
#include "log/log.h"
#include "tui/effects.h"
#include "tui/loop.h"
#include "tui/tasks.h"
#include "tui/terminal/guard.h"
#include "tui_client/child_server.h"
#include "tui_client/http_ws_client.h"
#include "tui_client/session_requests.h"

namespace brelm::tui {
namespace {

namespace asio = boost::asio;
using tui_client::ClientError;
using Outcome = base::Result<void, ClientError>;

constexpr std::chrono::seconds kStopGrace{10};
// How long the followed session may take to send its first frame.
constexpr std::chrono::seconds kFirstFrameWait{10};
constexpr std::chrono::seconds kCleanupWait{3};
constexpr std::string_view kShutdownLine = "{\"type\":\"shutdown\"}\n";

// Forgets the bytes a dying process writes to the child, before the
// child's standard input closes (declared after the ChildServer, so it
// goes first).
struct CrashWriteCleared {
  ~CrashWriteCleared() { terminal::set_crash_write(-1, ""); }
};

int64_t ranking_key(const json::Object& item) {
  const json::Value* key = item.find("updated_at");
  if (key == nullptr) key = item.find("created_at");
  if (key == nullptr) return 0;
  if (key->is_i64()) return key->as_i64();
  if (key->is_u64() && key->as_u64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return static_cast<int64_t>(key->as_u64());
  }
  return 0;
}

// The rpc of one launcher step: the value of a success; "tui: METHOD
// request failed" for no answer, remote_value's error for a failure one.
asio::awaitable<base::Result<json::Value, ClientError>> call(tui_client::BackendClient& client,
                                                            std::string method, json::Value args) {
  auto reply = co_await client.rpc(method, std::move(args));
  if (!reply) co_return base::Fail(reply.error().wrap(fmt::format("tui: {} request failed", method)));
  co_return tui_client::remote_value(std::move(*reply), method);
}

// The session the run works in, and whether it was made for it.
struct Chosen {
  std::string id;
  bool created = false;
};

asio::awaitable<base::Result<Chosen, ClientError>> choose_session(
    tui_client::BackendClient& client, const TuiOptions& options) {
  if (options.session) co_return Chosen{*options.session, false};
  const std::string cwd = options.cwd.string();
  const bool utf8 = base::is_valid_utf8(cwd);
  if (options.continue_session) {
    auto listed = co_await call(client, "session/list", json::Value(json::Object()));
    if (!listed) co_return base::Fail(std::move(listed).error());
    std::optional<std::string> chosen = continue_choice(*listed, utf8 ? cwd : std::string());
    if (!chosen) co_return base::Fail(ClientError("--continue: no sessions found for this cwd"));
    co_return Chosen{std::move(*chosen), false};
  }
  // A lossy form would name another directory: the session would belong
  // to the wrong place.
  if (!utf8) {
    co_return base::Fail(ClientError(
        "tui: working directory is not valid UTF-8: " + base::utf8_lossy(cwd)));
  }
  json::Object args;
  args.insert_or_assign("cwd", json::Value(cwd));
  args.insert_or_assign("client_kind", json::Value("tui"));
  auto created = co_await call(client, "session/create", json::Value(std::move(args)));
  if (!created) co_return base::Fail(std::move(created).error());
  const json::Value* id = created->is_object() ? created->find("session_id") : nullptr;
  if (id == nullptr || !id->is_string()) {
    co_return base::Fail(ClientError("session/create response missing session_id"));
  }
  co_return Chosen{id->as_string(), true};
}

// The frames that came up to the followed session's first one, that one
// included; an error naming the session when that first frame refuses it
// (unknown, held by another process), so that the user hears of it
// before the terminal is taken.
asio::awaitable<base::Result<std::vector<tui_client::ClientFrame>, ClientError>> first_follow_frames(
    async::Receiver<tui_client::ClientFrame>& frames, uint64_t follow, const std::string& session) {
  std::vector<tui_client::ClientFrame> seen;
  const auto deadline = std::chrono::steady_clock::now() + kFirstFrameWait;
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    auto next = co_await async::with_timeout(std::max(left, decltype(left)::zero()), frames.recv());
    if (!next) {
      co_return base::Fail(ClientError(fmt::format("tui: session {} did not answer within {} s", session,
                                                   kFirstFrameWait.count())));
    }
    if (!*next) co_return base::Fail(ClientError("tui: the connection closed before the session answered"));
    tui_client::ClientFrame frame = std::move(**next);
    if (frame.stream_id == follow) {
      if (std::optional<std::string> refused = follow_refusal(frame.frame)) {
        co_return base::Fail(ClientError(fmt::format("tui: cannot open session {}: {}", session, *refused)));
      }
      seen.push_back(std::move(frame));
      co_return seen;
    }
    seen.push_back(std::move(frame));
  }
}

// Removes the sessions of `ids` that hold no turn (nothing was asked in
// them), so that an opened and quit terminal UI leaves nothing behind for
// the next `--continue`. Best effort, bounded in time.
asio::awaitable<void> remove_blank_sessions(tui_client::BackendClient& client, std::vector<std::string> ids) {
  if (ids.empty()) co_return;
  auto body = [](tui_client::BackendClient& c, std::vector<std::string> wanted) -> asio::awaitable<void> {
    auto listed = co_await call(c, "session/list", json::Value(json::Object()));
    if (!listed) co_return;
    for (const std::string& id : blank_sessions(*listed, wanted)) {
      json::Object args;
      args.insert_or_assign("session_id", json::Value(id));
      auto deleted = co_await call(c, "session/delete", json::Value(std::move(args)));
      (void)deleted;
    }
  };
  auto done = co_await async::with_timeout(kCleanupWait, body(client, std::move(ids)));
  (void)done;
}

asio::awaitable<Outcome> select_model(tui_client::BackendClient& client,
                                      const std::string& session_id, const std::string& model) {
  auto parts = split_model(model);
  if (!parts) {
    co_return base::Fail(
        ClientError(fmt::format("--model expects \"provider/model\" (got {})", model)));
  }
  json::Object args;
  args.insert_or_assign("session_id", json::Value(session_id));
  args.insert_or_assign("provider", json::Value(std::move(parts->first)));
  args.insert_or_assign("model", json::Value(std::move(parts->second)));
  args.insert_or_assign("persist_default", json::Value(false));
  auto selected = co_await call(client, "session/select-model", json::Value(std::move(args)));
  if (!selected) co_return base::Fail(std::move(selected).error());
  co_return Outcome();
}

}  // namespace

bool no_colour_asked() {
  const char* value = std::getenv("NO_COLOR");
  return value != nullptr && *value != '\0';
}

bool utf8_locale() {
  // The first of these that is set decides, as for setlocale(); none set
  // is the C locale.
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    std::string lower = base::to_lower(value);
    return lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos;
  }
  return false;
}

std::optional<std::string> follow_refusal(const json::Value& frame) {
  const json::Value* type = frame.find("type");
  const json::Value* error = frame.find("error");
  const json::Value* ok = frame.find("ok");
  const json::Value* source = nullptr;
  if (type != nullptr && type->is_string() && type->as_string() == "error") {
    source = &frame;
  } else if (ok != nullptr && ok->is_bool() && !ok->as_bool()) {
    source = error != nullptr && error->is_object() ? error : &frame;
  }
  if (source == nullptr) return std::nullopt;
  const json::Value* message = source->find("message");
  const json::Value* code = source->find("code");
  std::string text = message != nullptr && message->is_string() ? message->as_string() : "refused";
  if (code != nullptr && code->is_string()) text += " (" + code->as_string() + ")";
  return text;
}

std::vector<std::string> blank_sessions(const json::Value& listed, const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  const json::Value* items = listed.is_object() ? listed.find("items") : nullptr;
  if (items == nullptr || !items->is_array()) return out;
  for (const json::Value& item : items->as_array()) {
    const json::Value* id = item.is_object() ? item.find("session_id") : nullptr;
    const json::Value* blank = item.is_object() ? item.find("blank") : nullptr;
    if (id == nullptr || !id->is_string() || blank == nullptr || !blank->is_bool() || !blank->as_bool()) continue;
    if (std::find(ids.begin(), ids.end(), id->as_string()) != ids.end()) out.push_back(id->as_string());
  }
  return out;
}

std::optional<std::string> continue_choice(const json::Value& listed, std::string_view cwd) {
  const json::Value* items = listed.is_object() ? listed.find("items") : nullptr;
  if (items == nullptr || !items->is_array()) return std::nullopt;
  const json::Object* best = nullptr;
  int64_t best_key = 0;
  for (const json::Value& item : items->as_array()) {
    if (!item.is_object()) continue;
    // A session where nothing was asked is no conversation to go on with.
    const json::Value* blank = item.find("blank");
    if (blank != nullptr && blank->is_bool() && blank->as_bool()) continue;
    const json::Value* item_cwd = item.find("cwd");
    if (item_cwd == nullptr || !item_cwd->is_string() || item_cwd->as_string() != cwd) continue;
    const int64_t key = ranking_key(item.as_object());
    if (best == nullptr || key >= best_key) {
      best = &item.as_object();
      best_key = key;
    }
  }
  if (best == nullptr) return std::nullopt;
  const json::Value* id = best->find("session_id");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  return id->as_string();
}

asio::awaitable<Outcome> run_tui(TuiOptions options, async::BlockingPool& pool) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;

  tui_client::ChildOptions child_options;
  child_options.home = options.home;
  child_options.config = options.config;
  child_options.settings = options.settings;
  auto spawned = co_await tui_client::spawn_child_server(ex, std::move(child_options));
  if (!spawned) co_return base::Fail(std::move(spawned).error());
  tui_client::ChildServer child = std::move(*spawned);
  const protocol::ReadyLine ready = child.ready();
  BRELM_INFO("tui::app", "tui: child server ready", {{"port", ready.port}, {"pid", ready.pid}});
  terminal::set_crash_write(child.stdin_fd(), kShutdownLine);
  CrashWriteCleared crash_write_cleared;

  auto created = co_await tui_client::HttpWsClient::create(ex, ready.host, ready.port, ready.token);
  if (!created) co_return base::Fail(created.error().wrap("tui: failed to connect to the server"));
  std::shared_ptr<tui_client::HttpWsClient> client = std::move(*created);
  auto connected = co_await client->connect();
  if (!connected) co_return base::Fail(std::move(connected).error());
  auto frames = client->subscribe();
  if (!frames) co_return base::Fail(frames.error().wrap("tui: failed to subscribe to frame channel"));

  auto chosen = co_await choose_session(*client, options);
  if (!chosen) co_return base::Fail(std::move(chosen).error());
  const std::string session = chosen->id;
  // The sessions made for this run, removed at its end when still blank.
  std::vector<std::string> made;
  if (chosen->created) made.push_back(session);
  if (options.model) {
    auto selected = co_await select_model(*client, session, *options.model);
    if (!selected) {
      co_await remove_blank_sessions(*client, made);
      co_return base::Fail(std::move(selected).error());
    }
  }
  auto follow = co_await tui_client::open_follow_stream(*client, session);
  if (!follow) co_return base::Fail(std::move(follow).error());
  auto state_stream = co_await client->open_stream("session/state", json::Value(json::Object()));
  (void)state_stream;  // the run goes on without it
  auto first = co_await first_follow_frames(*frames, *follow, session);
  if (!first) co_return base::Fail(std::move(first).error());

  auto guard = terminal::TerminalGuard::enter();
  if (!guard) {
    co_await remove_blank_sessions(*client, made);
    co_return base::Fail(ClientError("tui: failed to enter terminal mode", guard.error().message));
  }

  LoopInputs inputs;
  inputs.client = client;
  inputs.frames = std::move(*frames);
  inputs.session_id = session;
  inputs.follow_stream = *follow;
  // The launch URL, token and all: the footer's address lets the user
  // into the child server from a browser, as `serve` prints its own.
  inputs.server_url = ready.url;
  inputs.first_frames = std::move(*first);
  inputs.notice = options.notice;
  auto created_in_loop = std::make_shared<std::vector<std::string>>();
  inputs.created_sessions = created_in_loop;
  const std::optional<pid_t> server_pid = child.pid();
  if (server_pid) inputs.server_exit = [pid = *server_pid] { return child_exit(pid); };
  LoopSeams seams;
  seams.pool = &pool;
  seams.no_colour = no_colour_asked();
  seams.ascii_only = !utf8_locale();
  Outcome looped = co_await event_loop(std::move(inputs), std::move(seams));

  guard->exit();
  made.insert(made.end(), created_in_loop->begin(), created_in_loop->end());
  co_await remove_blank_sessions(*client, std::move(made));
  co_await client->shutdown();
  terminal::set_crash_write(-1, "");
  // A server that ended during the session is what the user saw go; its
  // end, not the shutdown line it can no longer read, is the error.
  const std::optional<std::string> gone = server_pid ? child_exit(*server_pid) : std::nullopt;
  auto stopped = co_await child.stop(kStopGrace);
  if (!looped) co_return looped;
  if (gone) {
    co_return base::Fail(ClientError(fmt::format(
        "tui: the server process {} during the session; `brelm tui -c` resumes it", *gone)));
  }
  if (!stopped) co_return base::Fail(stopped.error().wrap("tui: failed to stop child server"));
  co_return looped;
}

}  // namespace brelm::tui
