/*
 * Carries questions and approvals from their queues to the user, and their outcomes back to the
 * session. A consumer coroutine takes an entry, registers it in the hub, appends it to the
 * session's log and emits an event; the hub's callbacks later do the same for the outcome.
 * Settlements are recorded in a spawned task, withdrawals inside the callback itself. The steps
 * meet through the entry's id and the session key, which is looked up again at each stage.
 */
#include "app/consumers.h"

#include <boost/asio/this_coro.hpp>

#include <optional>
#include <string_view>
#include <utility>

#include "actor/registry.h"
#include "async/task.h"
#include "log/log.h"
#include "persistence/session_log.h"
#include "protocol/session.h"
#include "server/session_uuid.h"
#include "session_log/entry.h"

namespace brelm::app {
namespace {

namespace asio = boost::asio;
namespace sl = session_log;
namespace ev = protocol::event;

constexpr const char* kConsumerTarget = "brelm";

// The registry key of the session a tool call names: calls name their
// session by its log id, which is also its key unless a client chose
// another (an SDK host's own ids).
std::string session_key(const actor::ActorRegistry& registry, const std::string& session) {
  // An empty name means no session. The processing functions then skip the log record but still
  // emit the event, under the empty key.
  if (session.empty()) return session;
  // Without a live match the name itself serves as the key; record_for then finds no log under it
  // unless a session has that very key.
  return server::live_session_key(registry, session).value_or(session);
}

// Appends `record` to the live session's log; a session not live or a
// failed append leaves no record and no line.
asio::awaitable<void> record_for(const actor::ActorRegistry& registry, const std::string& session,
                                 sl::LogEntryType record) {
  actor::SessionLogHandle log = registry.get_log(session);
  if (!log) co_return;
  auto appended = co_await log->append(std::move(record));
  (void)appended;
}

// Copies the event's source into the log's own type. The values are given by position, so their
// order has to follow the fields of sl::ApprovalSource.
std::optional<sl::ApprovalSource> log_source(const std::optional<protocol::ApprovalSource>& s) {
  if (!s) return std::nullopt;
  return sl::ApprovalSource{s->kind, s->cell_id, s->job_id, s->label, s->index};
}

// Takes its strings by value because it runs after the settle callback has returned. The record is
// awaited before the event goes out, so a follower that reads the log on hearing of the settlement
// finds it there, provided the append succeeded.
asio::awaitable<void> record_question_settled(std::string named, std::string id,
                                              std::string outcome,
                                              std::shared_ptr<actor::ActorRegistry> registry) {
  const std::string session = session_key(*registry, named);
  // Copies `id` and `outcome`; they are moved only into the event below, once the record is
  // written.
  sl::LogEntryType record = sl::UserQuestionSettled{id, outcome};
  co_await record_for(*registry, session, std::move(record));
  ev::Event settled{ev::QuestionSettled{std::move(id), std::move(outcome)}};
  (void)registry->emit_event(session, std::move(settled));
}

// The approval counterpart, with the same parameters as record_question_settled so that install_on
// can take either through one function pointer type.
asio::awaitable<void> record_approval_settled(std::string named, std::string id,
                                              std::string outcome,
                                              std::shared_ptr<actor::ActorRegistry> registry) {
  const std::string session = session_key(*registry, named);
  sl::LogEntryType record = sl::ApprovalRequestSettled{id, outcome};
  co_await record_for(*registry, session, std::move(record));
  ev::Event settled{ev::ApprovalSettled{std::move(id), std::move(outcome)}};
  (void)registry->emit_event(session, std::move(settled));
}

using SettledTask = asio::awaitable<void> (*)(std::string, std::string, std::string,
                                              std::shared_ptr<actor::ActorRegistry>);

// Works for both hubs, as each names its own SettleCallback type. The callback holds a shared_ptr
// to the registry and so keeps it alive for as long as the callback exists.
template <class Hub>
void install_on(const Hub& hub, SettledTask task, std::shared_ptr<actor::ActorRegistry> registry,
                asio::any_io_executor executor) {
  auto callback = std::make_shared<typename Hub::SettleCallback>(
      [task, registry, executor](std::string_view id, std::optional<std::string_view> session,
                                 std::string_view outcome) {
        // An entry without a session has no log and no followers to tell. The views below are
        // copied into strings, since the spawned task can outlive what they point to.
        if (!session) return;
        (void)async::spawn(executor, task(std::string(*session), std::string(id),
                                          std::string(outcome), registry));
      });
  hub.set_on_settle(std::move(callback));
}

// An entry withdrawn unanswered (its turn was cancelled or stopped): it is
// settled "cancelled" in the log first, so that the history shows it
// settled as the live view does, then the session's followers see it
// settled, after everything the session sent before and before its turn's
// end. The callback runs as the waiting call unwinds, before the turn is
// closed: the record lands before the turn's end too.
template <class Hub, class Settled, class Record>
void install_withdrawn(const Hub& hub, std::shared_ptr<actor::ActorRegistry> registry) {
  // Unlike the settle callback this one spawns nothing: a task would run at some later time, and
  // the record could then land after the turn's end. Hence the append that needs no co_await.
  auto callback = std::make_shared<typename Hub::WithdrawCallback>(
      [registry](std::string_view id, std::optional<std::string_view> session) {
        if (!session) return;
        const std::string key = session_key(*registry, std::string(*session));
        // A session that is not live gets no record; the event below is handed to the registry all
        // the same.
        if (actor::SessionLogHandle log = registry->get_log(key)) {
          (void)log->append_best_effort(sl::LogEntryType(Record{std::string(id), "cancelled"}));
        }
        ev::Event settled{Settled{std::string(id), "cancelled"}};
        (void)registry->emit_ordered(key, std::move(settled));
      });
  hub.set_on_withdraw(std::move(callback));
}

}  // namespace

// Running each entry as a task of its own turns an exception into a join error, so one bad entry
// does not end the loop. Awaiting the task keeps entries in arrival order, at the price that a
// slow log append holds up the entries behind it.
template <class Entry>
asio::awaitable<void> consume_pending(async::Receiver<Entry> pending,
                                      std::function<asio::awaitable<void>(Entry)> work,
                                      std::string panic_prefix) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    std::optional<Entry> entry = co_await pending.recv();
    // An empty optional means the channel is closed, which is the normal end of a consumer.
    if (!entry) co_return;
    // The call only creates the coroutine, with the entry moved into it; its body starts once it
    // is spawned.
    asio::awaitable<void> processing = work(std::move(*entry));
    async::JoinHandle<void> task = async::spawn(executor, std::move(processing));
    const async::JoinResult<void> ended = co_await task.join();
    if (!ended) BRELM_ERROR(kConsumerTarget, panic_prefix + ended.error().what());
  }
}

// The template's body is in this file while the header only declares it, so each entry type needs
// an instantiation here; another type would compile elsewhere and fail to link.
template asio::awaitable<void> consume_pending<agent_tools::PendingQuestion>(
    async::Receiver<agent_tools::PendingQuestion>,
    std::function<asio::awaitable<void>(agent_tools::PendingQuestion)>, std::string);
template asio::awaitable<void> consume_pending<tools::PendingApproval>(
    async::Receiver<tools::PendingApproval>,
    std::function<asio::awaitable<void>(tools::PendingApproval)>, std::string);

// Registers, records, then announces. Registration comes first so that an answer sent on seeing
// the event finds the question pending.
asio::awaitable<void> process_pending_question(agent_tools::PendingQuestion entry,
                                               agent_tools::QuestionHub hub,
                                               std::shared_ptr<actor::ActorRegistry> registry) {
  // Has to be read before session_id is moved out below. The hub is given the id as the call named
  // it, not this key, which is why the callbacks resolve the key again.
  const std::string session = session_key(*registry, entry.session_id.value_or(""));
  const std::string id = entry.id;
  json::Value questions = entry.questions;
  // If the hub does not take the entry, nothing is recorded or announced, so no follower sees a
  // question that cannot be answered.
  if (!hub.register_pending(id, std::move(entry.session_id), std::move(entry.reply))) co_return;
  if (!session.empty()) {
    // The record gets a copy of `questions`; the event below takes the original.
    sl::LogEntryType record = sl::UserQuestion{id, questions};
    co_await record_for(*registry, session, std::move(record));
  }
  ev::Event asked{ev::QuestionAsked{id, std::move(questions)}};
  (void)registry->emit_ordered(session, std::move(asked));
}

// Follows the same order as process_pending_question. The fields needed for the record and the
// event are copied out first, as the entry is taken apart on registration.
asio::awaitable<void> process_pending_approval(tools::PendingApproval entry, tools::ApprovalHub hub,
                                               std::shared_ptr<actor::ActorRegistry> registry) {
  const std::string session = session_key(*registry, entry.session_id.value_or(""));
  const std::string id = entry.approval_id;
  std::string tool = entry.tool_name;
  json::Value arguments = entry.arguments;
  std::optional<protocol::ApprovalSource> source = entry.source;
  std::optional<std::string> kept_place;
  // An empty place becomes an absent one, so the record and the event do not carry an empty string
  // as if it were a value.
  if (!entry.kept_place.empty()) kept_place = std::move(entry.kept_place);
  if (!hub.register_pending(id, std::move(entry.session_id), std::move(entry.responder))) co_return;
  if (!session.empty()) {
    // Built from copies, because the event below moves the same values away.
    sl::LogEntryType record = sl::ApprovalRequest{id, tool, arguments, log_source(source), kept_place};
    co_await record_for(*registry, session, std::move(record));
  }
  ev::Event asked{
      ev::ApprovalRequested{id, std::move(tool), std::move(arguments), std::move(source), std::move(kept_place)}};
  (void)registry->emit_ordered(session, std::move(asked));
}

asio::awaitable<void> question_consumer(async::Receiver<agent_tools::PendingQuestion> pending,
                                        agent_tools::QuestionHub hub,
                                        std::shared_ptr<actor::ActorRegistry> registry) {
  // The lambda hands copies of the hub and the registry to each processing coroutine, so a task
  // does not depend on the lambda's own captures.
  std::function<asio::awaitable<void>(agent_tools::PendingQuestion)> work =
      [hub, registry](agent_tools::PendingQuestion entry) {
        return process_pending_question(std::move(entry), hub, registry);
      };
  std::string prefix = "question consumer: processing panicked: ";
  co_await consume_pending(std::move(pending), std::move(work), std::move(prefix));
}

// Differs from question_consumer only in entry type, hub and log prefix; each has its own loop, so
// a slow approval does not hold up questions in the queue.
asio::awaitable<void> approval_consumer(async::Receiver<tools::PendingApproval> pending,
                                        tools::ApprovalHub hub,
                                        std::shared_ptr<actor::ActorRegistry> registry) {
  std::function<asio::awaitable<void>(tools::PendingApproval)> work =
      [hub, registry](tools::PendingApproval entry) {
        return process_pending_approval(std::move(entry), hub, registry);
      };
  std::string prefix = "approval consumer: processing panicked: ";
  co_await consume_pending(std::move(pending), std::move(work), std::move(prefix));
}

// Only the settle callbacks need the executor, since they spawn; the withdraw callbacks do their
// work in place. The registry is copied for the first three installs and moved into the last.
void install_settle_callbacks(const agent_tools::QuestionHub& questions,
                              const tools::ApprovalHub& approvals,
                              std::shared_ptr<actor::ActorRegistry> registry,
                              asio::any_io_executor executor) {
  install_on(questions, &record_question_settled, registry, executor);
  install_on(approvals, &record_approval_settled, registry, std::move(executor));
  install_withdrawn<agent_tools::QuestionHub, ev::QuestionSettled, sl::UserQuestionSettled>(questions,
                                                                                         registry);
  install_withdrawn<tools::ApprovalHub, ev::ApprovalSettled, sl::ApprovalRequestSettled>(
      approvals, std::move(registry));
}

}  // namespace brelm::app
