#include "tui/launcher.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/utf8.h"
#include "log/log.h"
#include "tui/effects.h"
#include "tui/loop.h"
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

asio::awaitable<base::Result<std::string, ClientError>> choose_session(
    tui_client::BackendClient& client, const TuiOptions& options) {
  if (options.session) co_return *options.session;
  const std::string cwd = options.cwd.string();
  const bool utf8 = base::is_valid_utf8(cwd);
  if (options.continue_session) {
    auto listed = co_await call(client, "session/list", json::Value(json::Object()));
    if (!listed) co_return base::Fail(std::move(listed).error());
    std::optional<std::string> chosen = continue_choice(*listed, utf8 ? cwd : std::string());
    if (!chosen) co_return base::Fail(ClientError("--continue: no sessions found for this cwd"));
    co_return std::move(*chosen);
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
  co_return id->as_string();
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

std::optional<std::string> continue_choice(const json::Value& listed, std::string_view cwd) {
  const json::Value* items = listed.is_object() ? listed.find("items") : nullptr;
  if (items == nullptr || !items->is_array()) return std::nullopt;
  const json::Object* best = nullptr;
  int64_t best_key = 0;
  for (const json::Value& item : items->as_array()) {
    if (!item.is_object()) continue;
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

std::string server_label(std::string_view url) {
  return std::string(url.substr(0, url.find('?')));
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

  auto session = co_await choose_session(*client, options);
  if (!session) co_return base::Fail(std::move(session).error());
  if (options.model) {
    auto selected = co_await select_model(*client, *session, *options.model);
    if (!selected) co_return base::Fail(std::move(selected).error());
  }
  auto follow = co_await tui_client::open_follow_stream(*client, *session);
  if (!follow) co_return base::Fail(std::move(follow).error());
  auto state_stream = co_await client->open_stream("session/state", json::Value(json::Object()));
  (void)state_stream;  // the run goes on without it

  auto guard = terminal::TerminalGuard::enter();
  if (!guard) {
    co_return base::Fail(ClientError("tui: failed to enter terminal mode", guard.error().message));
  }

  LoopInputs inputs{client, std::move(*frames), *session, *follow, server_label(ready.url)};
  LoopSeams seams;
  seams.pool = &pool;
  Outcome looped = co_await event_loop(std::move(inputs), std::move(seams));

  guard->exit();
  co_await client->shutdown();
  terminal::set_crash_write(-1, "");
  auto stopped = co_await child.stop(kStopGrace);
  if (!stopped) co_return base::Fail(stopped.error().wrap("tui: failed to stop child server"));
  co_return looped;
}

}  // namespace brelm::tui
