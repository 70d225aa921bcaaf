/*
 * Runs the terminal UI's calls to the server, its tick and its connection watch as detached
 * coroutines, which report to the event loop by sending AppMsg values. The start functions and
 * spawn_rpc hand a coroutine to detach and keep no handle, so each one has to end by itself.
 * Failures mostly become messages such as Notice or PromptFailed; a few calls drop theirs. The
 * frame forwarder reports a lost connection, and the reconnect task announces its attempts and
 * then the re-followed session. These two share the reconnections counter, through which the
 * forwarder learns that a loss is over.
 */
#include "tui/tasks.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "async/interval.h"
#include "async/task.h"
#include "log/log.h"
#include "tui/internal/lenient.h"
#include "tui_client/session_requests.h"

namespace brelm::tui {
namespace {

namespace asio = boost::asio;
using tui_client::BackendClient;
using tui_client::ClientFrame;
using Client = std::shared_ptr<BackendClient>;

constexpr const char* kTarget = "tui::app";
constexpr uint64_t kPageLimit = 50;

json::Value empty_object() { return json::Value(json::Object()); }

// A failed send is the only way out of the loop: it means that nobody takes the ticks any more.
asio::awaitable<void> tick_task(AppSender tx, asio::any_io_executor ex) {
  async::Interval every(ex, std::chrono::milliseconds(100), async::MissedTicks::kBurst);
  for (;;) {
    co_await every.tick();
    auto sent = tx.send(AppMsg{AppMsg::Tick{}});
    if (!sent) co_return;
  }
}

// The inner loop passes frames on until none has come for kConnectionWatch; then the outer loop
// asks the client whether it is still connected. A connection that keeps delivering frames is
// therefore not asked about. The task ends when the channel closes or a send fails, and tries to
// send a last Disconnected whatever was reported before.
asio::awaitable<void> frame_forwarder(async::Receiver<ClientFrame> frames, AppSender tx,
                                      Client client, std::shared_ptr<async::Timer> timer,
                                      std::shared_ptr<std::atomic<uint64_t>> reconnections) {
  // Set from the report of a loss until the connection is seen up or a re-follow is counted.
  // Without it a long outage would send Disconnected again after every quiet spell.
  bool loss_reported = false;
  uint64_t followed_again = reconnections->load();
  for (;;) {
    // Read before the connection: a re-follow counted here was up.
    const uint64_t count = reconnections->load();
    const bool up = co_await client->is_connected();
    // A reconnect succeeded since the last look. The connection may have dropped again already,
    // and without this reset that second loss would go unreported. Were the counter read after
    // is_connected, it could count a reconnect made after a "down" answer, and a loss already over
    // would be reported anew.
    if (count != followed_again) {
      followed_again = count;
      loss_reported = false;
    }
    if (up) {
      loss_reported = false;
    } else if (!loss_reported) {
      loss_reported = true;
      auto sent = tx.send(AppMsg{AppMsg::Disconnected{}});
      if (!sent) break;
    }
    bool send_failed = false;
    bool channel_ended = false;
    for (;;) {
      auto next = co_await async::with_deadline(*timer, timer->now() + kConnectionWatch,
                                                frames.recv());
      if (!next) break;  // quiet for a while: look at the connection again
      // Two layers of result: an empty outer one is the deadline, an empty inner one the end of
      // the channel, after which no frame can come.
      if (!*next) {
        channel_ended = true;
        break;
      }
      AppMsg msg{AppMsg::Frame{std::move(**next)}};
      auto sent = tx.send(std::move(msg));
      if (!sent) {
        send_failed = true;
        break;
      }
    }
    if (send_failed || channel_ended) break;
  }
  (void)tx.send(AppMsg{AppMsg::Disconnected{}});
}

// Each round reports the attempt, waits, connects and then follows the session again. The report
// goes out before the wait, so the screen can show the delay while it runs.
asio::awaitable<void> reconnect_task(Client client, AppSender tx, std::optional<std::string> session,
                                     std::shared_ptr<async::Timer> timer,
                                     std::shared_ptr<std::atomic<uint64_t>> reconnections,
                                     std::function<std::optional<std::string>()> server_exit) {
  std::chrono::milliseconds delay = kFirstReconnectDelay;
  uint32_t attempt = 1;
  // A failed connect or re-follow gets here through continue, so either one counts as an attempt
  // and doubles the delay, up to kMaxReconnectDelay.
  for (;; ++attempt, delay = std::min(delay * 2, kMaxReconnectDelay)) {
    const auto since_epoch = timer->clock().now().time_since_epoch();
    // The part of the clock below one second serves as the varying number for the jitter. A time
    // before the epoch gives 0, since the remainder of a negative count would be negative.
    const int64_t nanos =
        since_epoch.count() < 0
            ? 0
            : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() %
                  1'000'000'000;
    // The jitter only adds, so the wait is never shorter than the delay and can exceed
    // kMaxReconnectDelay a little.
    const std::chrono::milliseconds wait = delay + reconnect_jitter(delay, nanos);
    // With an empty server_exit function the server counts as not known to have ended, and the
    // attempts go on.
    AppMsg::ReconnectAttempt report{attempt, static_cast<uint64_t>(wait.count()),
                                    server_exit ? server_exit() : std::nullopt};
    // A server process that has ended never answers again: no attempt is
    // made (nor counted) after it was seen gone.
    const bool gone = report.server_exit.has_value();
    (void)tx.send(AppMsg{std::move(report)});
    // The report has been moved away by now, hence the flag taken before the send. That last
    // report carries how the server ended.
    if (gone) co_return;
    co_await timer->sleep_for(wait);
    auto connected = co_await client->connect();
    if (!connected) {
      BRELM_WARN(kTarget, "tui: reconnect failed",
                 {{"attempt", attempt}, {"error", connected.error().chain()}});
      continue;
    }
    if (!session) continue;
    // When this fails, the next round starts from connect again, not from here.
    auto followed = co_await tui_client::open_follow_stream(*client, *session);
    if (!followed) {
      BRELM_WARN(kTarget, "tui: re-follow failed",
                 {{"attempt", attempt}, {"error", followed.error().chain()}});
      continue;
    }
    auto state = co_await client->open_stream("session/state", empty_object());
    (void)state;
    // Counted once the session is followed: a connect whose re-follow failed does not move the
    // counter, so it can't clear the forwarder's loss flag this way.
    reconnections->fetch_add(1);
    (void)tx.send(AppMsg{AppMsg::Reconnected{*followed}});
    co_return;
  }
}

// The text of a failed call as spawn_rpc reports it; nothing on success.
template <typename Reply>
std::optional<std::string> failure_text(std::string_view method, const Reply& reply) {
  // Two kinds of failure: no reply came at all, or the server answered with an error. The second
  // also shows the code, in the form "session/prompt: MESSAGE (CODE)".
  if (!reply) return fmt::format("{}: {}", method, reply.error().text);
  if (!reply->is_ok()) {
    const protocol::RemoteError& error = reply->error();
    return fmt::format("{}: {} ({})", method, error.message, error.code);
  }
  return std::nullopt;
}

asio::awaitable<std::optional<std::string>> call_failure(Client client, std::string method, json::Value args) {
  auto reply = co_await client->rpc(method, std::move(args));
  co_return failure_text(method, reply);
}

// Only a failure is reported; the value of a successful reply is dropped.
asio::awaitable<void> rpc_task(Client client, AppSender tx, std::string method, json::Value args) {
  std::optional<std::string> failed = co_await call_failure(std::move(client), std::move(method), std::move(args));
  if (failed) (void)tx.send(AppMsg{AppMsg::Notice{std::move(*failed)}});
}

// The prompt's text travels with the call and goes back in PromptFailed, so whoever handles the
// failure still has what was to be sent.
asio::awaitable<void> prompt_task(Client client, AppSender tx, std::string text, json::Value args) {
  std::optional<std::string> failed = co_await call_failure(std::move(client), "session/prompt", std::move(args));
  if (failed) (void)tx.send(AppMsg{AppMsg::PromptFailed{std::move(text), std::move(*failed)}});
}

asio::awaitable<void> send_waiting_task(Client client, AppSender tx, std::string session_id, std::string item_id,
                                        json::Value args) {
  auto reply = co_await client->rpc("session/update-queue", std::move(args));
  // The item has already left the queue, so there is nothing left to send and this is no failure.
  // It has to be tested before failure_text, which would turn it into an error text like any
  // other.
  if (reply && !reply->is_ok() && reply->error().code == protocol::rpc_code::kQueueItemNotFound) co_return;
  std::optional<std::string> failed = failure_text("session/update-queue", reply);
  if (failed) {
    (void)tx.send(AppMsg{AppMsg::WaitingNotSent{std::move(session_id), std::move(item_id), std::move(*failed)}});
  }
}

// Asks for the same list as list_task, but stays silent on each failure and answers with ModelList
// instead of RpcDone.
asio::awaitable<void> model_probe_task(Client client, AppSender tx) {
  auto reply = co_await client->rpc("llm/models/list", empty_object());
  if (!reply || !reply->is_ok()) co_return;
  auto value = tui_client::remote_value(std::move(*reply), "llm/models/list");
  if (!value) co_return;
  (void)tx.send(AppMsg{AppMsg::ModelList{std::move(*value)}});
}

// One call read through remote_value: its value, or nothing after the
// error's text went out as a Notice.
asio::awaitable<std::optional<json::Value>> value_or_notice(Client client, AppSender tx,
                                                            std::string method, json::Value args) {
  // The method is passed without a move because remote_value needs it again below.
  auto reply = co_await client->rpc(method, std::move(args));
  if (!reply) {
    (void)tx.send(AppMsg{AppMsg::Notice{reply.error().text}});
    co_return std::nullopt;
  }
  auto value = tui_client::remote_value(std::move(*reply), method);
  if (!value) {
    (void)tx.send(AppMsg{AppMsg::Notice{value.error().text}});
    co_return std::nullopt;
  }
  co_return std::move(*value);
}

// The flag picks both the method and the type of the outcome. The two choices have to agree, since
// the receiver tells the lists apart by that type.
asio::awaitable<void> list_task(Client client, AppSender tx, bool models) {
  const std::string method = models ? "llm/models/list" : "session/list";
  auto value = co_await value_or_notice(client, tx, method, empty_object());
  // Empty means that value_or_notice has sent its Notice already; another message here would
  // report the failure twice.
  if (!value) co_return;
  AppMsg::RpcDone done;
  if (models) {
    done.outcome = AppMsg::Models{std::move(*value)};
  } else {
    done.outcome = AppMsg::Sessions{std::move(*value)};
  }
  (void)tx.send(AppMsg{std::move(done)});
}

asio::awaitable<void> create_task(Client client, AppSender tx) {
  json::Object args;
  args.insert_or_assign("client_kind", json::Value("tui"));
  auto value = co_await value_or_notice(client, tx, "session/create", json::Value(std::move(args)));
  if (!value) co_return;
  const json::Value* id = value->is_object() ? value->find("session_id") : nullptr;
  // Created goes out only for a reply object whose session_id is a string.
  if (id == nullptr || !id->is_string()) co_return;
  AppMsg::RpcDone done;
  done.outcome = AppMsg::Created{id->as_string()};
  (void)tx.send(AppMsg{std::move(done)});
}

// The records of a backward page as the transcript takes them: older than
// the anchor, oldest first. The server lists such a page newest first and
// with the anchor's own record, which the transcript already holds.
std::vector<json::Value> older_oldest_first(const json::Array& records, uint64_t anchor) {
  // A record without an unsigned seq counts as 0: it passes the filter for any anchor above 0 and
  // sorts to the front.
  const auto seq_of = [](const json::Value& record) -> uint64_t {
    const json::Value* seq = lenient::event_of(record).find("seq");
    return seq != nullptr && seq->is_u64() ? seq->as_u64() : 0;
  };
  std::vector<json::Value> out;
  for (const json::Value& record : records) {
    // Strictly less, which drops the anchor's own record: with anchor 40, a page of 40, 39, 38
    // leaves 39, 38, and the sort turns them into 38, 39.
    if (seq_of(record) < anchor) out.push_back(record);
  }
  // Stable, so records with equal seq stay in the order the server gave them.
  std::stable_sort(out.begin(), out.end(), [&](const json::Value& a, const json::Value& b) {
    return seq_of(a) < seq_of(b);
  });
  return out;
}

asio::awaitable<void> page_task(Client client, AppSender tx, std::string session, uint64_t anchor) {
  json::Object args;
  args.insert_or_assign("session_id", json::Value(session));
  args.insert_or_assign("direction", json::Value("backward"));
  args.insert_or_assign("anchor_seq", json::Value(anchor));
  args.insert_or_assign("limit", json::Value(kPageLimit));
  auto value = co_await value_or_notice(client, tx, "session/page", json::Value(std::move(args)));
  if (!value) co_return;
  AppMsg::Page page;
  // Named in the message so that a page arriving after a switch can be told from one of the
  // session then shown. The id was copied into the arguments above and can be moved now.
  page.session_id = std::move(session);
  const json::Value* records = value->is_object() ? value->find("records") : nullptr;
  if (records != nullptr && records->is_array()) {
    page.records = older_oldest_first(records->as_array(), anchor);
  }
  const json::Value* more = value->is_object() ? value->find("has_more") : nullptr;
  // A page without older records ends the paging whatever the server says, as asking again from
  // the same anchor would bring nothing new. With records present, a missing or non-boolean
  // has_more counts as more to come.
  page.has_more = !page.records.empty() && (more == nullptr || !more->is_bool() || more->as_bool());
  (void)tx.send(AppMsg{std::move(page)});
}

// The result is ignored: the state takes frames of its current follow stream only, so nothing here
// depends on how the cancelling went.
asio::awaitable<void> cancel_task(Client client, uint64_t stream_id) {
  auto cancelled = co_await client->cancel_stream(stream_id);
  (void)cancelled;
}

// Both answers name the session, so the receiver can match them to the one it is waiting for.
asio::awaitable<void> follow_task(Client client, AppSender tx, std::string session) {
  auto followed = co_await tui_client::open_follow_stream(*client, session);
  if (followed) {
    (void)tx.send(AppMsg{AppMsg::Followed{std::move(session), *followed}});
  } else {
    (void)tx.send(AppMsg{AppMsg::FollowFailed{std::move(session), followed.error().text}});
  }
}

// The coroutine outlives this call and perhaps env too. Its parameters must therefore be taken by
// value, as all those above are; a reference to env or to a caller's string could dangle after the
// first suspension.
void detach(const TaskEnv& env, asio::awaitable<void> body) {
  async::spawn(env.executor, std::move(body));
}

}  // namespace

std::chrono::milliseconds reconnect_jitter(std::chrono::milliseconds delay,
                                           int64_t wall_nanoseconds) {
  // Twice a fifth of the delay, plus one: 500 ms gives 2 * 100 + 1 = 201, so the jitter lies
  // between 0 and 200 ms. The fifth counts as at least 1, which keeps the spread at 3 or more and
  // the remainder below from dividing by zero.
  const int64_t spread = 2 * std::max<int64_t>(delay.count() / 5, 1) + 1;
  return std::chrono::milliseconds(std::max<int64_t>(wall_nanoseconds, 0) % spread);
}

void start_tick_task(const TaskEnv& env) { detach(env, tick_task(env.sender, env.executor)); }

// Takes the receiver over, so the frames go to this one task. The counter in env has to be the one
// given to start_reconnect, or re-follows go unnoticed here.
void start_frame_forwarder(const TaskEnv& env, async::Receiver<ClientFrame> frames) {
  detach(env, frame_forwarder(std::move(frames), env.sender, env.client, env.timer,
                              env.reconnections));
}

void start_reconnect(const TaskEnv& env, std::optional<std::string> session_id) {
  detach(env, reconnect_task(env.client, env.sender, std::move(session_id), env.timer,
                             env.reconnections, env.server_exit));
}

void spawn_rpc(const TaskEnv& env, std::string method, json::Value args) {
  detach(env, rpc_task(env.client, env.sender, std::move(method), std::move(args)));
}

void start_send_prompt(const TaskEnv& env, std::string text, json::Value args) {
  detach(env, prompt_task(env.client, env.sender, std::move(text), std::move(args)));
}

void start_send_waiting(const TaskEnv& env, std::string session_id, std::string item_id, json::Value args) {
  detach(env, send_waiting_task(env.client, env.sender, std::move(session_id), std::move(item_id), std::move(args)));
}

void start_model_probe(const TaskEnv& env) { detach(env, model_probe_task(env.client, env.sender)); }

// Looks without waiting. Nothing comes back while the child runs, and also when waitid fails, for
// instance because pid is no child of this process.
std::optional<std::string> child_exit(pid_t pid) {
  // Zeroed because with WNOHANG waitid also returns 0 while the child has not ended; only si_pid
  // then tells the two apart.
  siginfo_t info{};
  // WNOWAIT: the status stays for the owner of the child to collect.
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return std::nullopt;
  if (info.si_pid != pid) return std::nullopt;  // still running
  // si_status is an exit status only for CLD_EXITED. As WEXITED alone was asked for, the other
  // codes mean death by a signal, and si_status is its number: 9 gives "was killed by signal 9
  // (KILL)".
  if (info.si_code == CLD_EXITED) return fmt::format("exited with status {}", info.si_status);
  // The name comes without "SIG", and is null for a number that has none.
  const char* name = ::sigabbrev_np(info.si_status);
  return fmt::format("was killed by signal {} ({})", info.si_status, name ? name : "?");
}

void start_list_sessions(const TaskEnv& env) { detach(env, list_task(env.client, env.sender, false)); }
void start_list_models(const TaskEnv& env) { detach(env, list_task(env.client, env.sender, true)); }
void start_create_session(const TaskEnv& env) { detach(env, create_task(env.client, env.sender)); }

// The anchor is exclusive: the page brings only records with a smaller seq.
void start_load_page(const TaskEnv& env, std::string session_id, uint64_t anchor_seq) {
  detach(env, page_task(env.client, env.sender, std::move(session_id), anchor_seq));
}

void start_cancel_stream(const TaskEnv& env, uint64_t stream_id) {
  detach(env, cancel_task(env.client, stream_id));
}

void start_follow(const TaskEnv& env, std::string session_id) {
  detach(env, follow_task(env.client, env.sender, std::move(session_id)));
}

}  // namespace brelm::tui
