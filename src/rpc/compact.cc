// session/compact: the user's compaction of a session's context, between
// turns. The engine chooses, summarises and records the span; this method
// checks that the session is quiet, gathers the engine's inputs and tells
// the followers of the start and the end.
#include <utility>

#include "actor/registry.h"
#include "llm/adapter.h"
#include "persistence/session_log.h"
#include "prompt/compaction.h"
#include "protocol/message_list.h"
#include "protocol/records.h"
#include "protocol/session_requests.h"
#include "routes/registry.h"
#include "rpc/internal/compact_guard.h"
#include "rpc/internal/handlers.h"
#include "rpc/live.h"
#include "server/default_model.h"
#include "server/state.h"
#include "tools/registry.h"

namespace brelm::rpc::internal {
namespace {

// The size of the conversation as the model would get it: four tokens a
// message plus its blocks' estimates (wrapping in 32 bits).
uint32_t estimate_context_tokens(const persistence::SessionLogStore& log) {
  // Two messages whose blocks are estimated at 10 and at 20 + 5 tokens give (4 + 10) + (4 + 25) =
  // 43. A log without messages gives 0.
  uint32_t total = 0;
  for (const protocol::Message& message : log.derive_messages()) {
    total += 4;
    for (const protocol::message::ContentBlock& block : message.content) {
      total += block.estimate_tokens();
    }
  }
  return total;
}

// The keys are the same whether or not anything was compacted; for a call that changed nothing the
// caller passes a default outcome.
json::Object compact_reply(bool compacted, const prompt::CompactionOutcome& outcome) {
  json::Object out;
  out.insert_or_assign("compacted", compacted);
  out.insert_or_assign("start_seq", json::Value(outcome.start_seq));
  out.insert_or_assign("end_seq", json::Value(outcome.end_seq));
  out.insert_or_assign("replaced_count", json::Value(outcome.replaced_count));
  out.insert_or_assign("freed_tokens", json::Value(uint64_t{outcome.freed_tokens}));
  return out;
}

}  // namespace

// Takes the guard first and looks at status and queue after it, so that a second compaction or
// rewind cannot pass the same checks in between. A refusal destroys `out` together with the guard
// and the hold in it. `act` is a view used after a suspension, so its text must outlive the call;
// a literal does.
boost::asio::awaitable<std::variant<QuietSession, RemoteResult>> take_quiet_session(
    const server::AppState& state, std::string session_id, std::string_view act) {
  Resolved resolved = co_await resolve_live_session(state, std::move(session_id));
  if (auto err = ensure_live_err(resolved, "session")) co_return std::move(*err);
  actor::ActorRegistry& registry = *state.registry;
  QuietSession out{resolved.key, registry.get_log(resolved.key), nullptr, std::move(resolved.hold)};
  if (!out.log) co_return not_found();
  out.guard = std::make_unique<CompactGuard>(registry, out.key);
  if (!out.guard->held()) {
    co_return bad_request("a compaction or rewind is already in progress for this session");
  }
  auto status = registry.get_status(out.key);
  // A session without a status counts as not running, and below one without a queue counts as
  // having nothing queued.
  if (status && status->get() == actor::Status::kRunning) {
    co_return bad_request("session is running; cancel or wait for the turn to finish before " +
                          std::string(act));
  }
  std::optional<std::vector<protocol::SessionQueuedItem>> queued = registry.get_queue(out.key);
  if (queued && !queued->empty()) {
    co_return bad_request("session has queued prompts; clear the queue before " + std::string(act));
  }
  co_return std::move(out);
}

Reply handle_compact(json::Value args, const server::AppState& state) {
  auto request = protocol::parse_record<protocol::SessionCompactRequest>(args);
  if (!request) co_return bad_args("invalid args: ", request.error());
  std::variant<QuietSession, RemoteResult> taken =
      co_await take_quiet_session(state, request->session_id, "compacting");
  if (auto* refused = std::get_if<RemoteResult>(&taken)) co_return std::move(*refused);
  QuietSession& quiet = std::get<QuietSession>(taken);
  // These references point into `taken`, which therefore has to stay alive and unmoved until the
  // coroutine ends.
  const std::string& key = quiet.key;
  const std::shared_ptr<persistence::SessionLogStore>& log = quiet.log;
  actor::ActorRegistry& registry = *state.registry;
  // The session's own selection wins over the server's default. With neither, the selection is
  // empty and the next check refuses the call.
  protocol::ModelSelection model = registry.get_model_selection(key).value_or(
      state.default_model ? state.default_model->get() : protocol::ModelSelection{});
  if (model.provider.empty() || model.model.empty()) {
    co_return bad_request("no model selected; select a model before compacting");
  }

  prompt::CompactionRequest compaction;
  compaction.log = log;
  compaction.provider = model.provider;
  compaction.model = model.model;
  auto resolved_model = co_await state.llm->resolve_route_model(model.provider, model.model);
  // A failed lookup does not stop the compaction: the window and the cap then keep the request's
  // default values.
  if (resolved_model) {
    compaction.context_window = resolved_model->context_window;
    compaction.output_cap = resolved_model->max_tokens;
  }
  if (state.tools) compaction.tools = state.tools->specs();
  compaction.baseline_tokens = estimate_context_tokens(*log);
  compaction.trigger = prompt::CompactionTrigger::kManual;
  // Must come before CompactionStarted is emitted; otherwise followers would see a start that no
  // end follows.
  if (!state.compaction) co_return internal_error("compaction failed: no compaction engine");

  // From here on each return is preceded by a CompactionEnded event, whether the outcome is an
  // error, nothing to do or a finished compaction. A new return below must keep to that, or
  // followers would go on waiting.
  registry.emit_event(key, actor::Event{protocol::event::CompactionStarted{0, 0}});
  // The summary takes a model call: a delete does not wait for it (what the
  // compaction writes after a delete goes nowhere).
  quiet.hold.release();
  prompt::CompactionResult result = co_await state.compaction->compact_if_needed(std::move(compaction));
  // Released before the end is announced, so a follower that answers CompactionEnded with another
  // compaction is not refused because of this one.
  quiet.guard->release();
  if (!result) {
    std::string error = "compaction failed: " + result.error().display();
    registry.emit_event(key, actor::Event{protocol::event::CompactionEnded{0, error}});
    co_return internal_error(std::move(error));
  }
  // Success with an empty optional means nothing was compacted: the event carries 0 freed tokens
  // and no error, and the reply says `compacted: false`.
  if (!*result) {
    registry.emit_event(key, actor::Event{protocol::event::CompactionEnded{0, std::nullopt}});
    co_return RemoteResult::ok(compact_reply(false, {}));
  }
  const prompt::CompactionOutcome& outcome = **result;
  // Sent between start and end, and only when the outcome has a checkpoint; the end event alone
  // carries the freed tokens.
  if (outcome.checkpoint) {
    registry.emit_event(key, actor::Event{protocol::event::CompactionSummarized{
                                 outcome.start_seq, outcome.end_seq, *outcome.checkpoint}});
  }
  registry.emit_event(key,
                      actor::Event{protocol::event::CompactionEnded{outcome.freed_tokens, std::nullopt}});
  co_return RemoteResult::ok(compact_reply(true, outcome));
}

}  // namespace brelm::rpc::internal
