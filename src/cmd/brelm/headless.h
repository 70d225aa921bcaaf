// `brelm run`: one prompt as a fresh top-level session, driven headless to
// the end of its turn. The answer streams to standard output, everything
// else to standard error (headless_output.h). Nobody can approve a tool
// call or answer a question here: the session runs under the never
// approval policy (what needs an approval is refused by the policy, and
// the model is not invited to ask for one), so MCP tools that would ask
// are not offered, which standard error says once with the setting that
// lets them run; an approval request that comes anyway is denied at once,
// and every question is answered with a note that nobody will answer.
//
// The prompt waits for the MCP servers the turn is to see: the approved
// servers of the workspace's project file, started here, and the user's
// servers, whose background load the assembly began.
//
// Subagents the turn sent to the background (continuable children) are
// waited for: when the turn ends well while some are at work, standard
// error says how many and that the run waits for them, at most 10 minutes;
// each settlement starts a turn of the parent, which is followed like the
// first, and the run ends once nothing more is owed. Subagents still at
// work when the run ends anyway (the wait ran out, a signal, a failed
// turn) are stopped, and standard error says so.
//
// The outcome is the last turn's: a turn that ended "error" or "refused",
// or a session that stopped before its turn ended, is a failure ("turn
// ended: <reason>", said only where standard error has not said it) so
// that `brelm run … && next` stops; "completed", "max-tokens" and
// "interrupted" are success. Before returning, every session of the run is
// shut down (a running turn closed in its log), background jobs still
// running are named on standard error and stopped, the session logs
// flushed and every MCP server stopped (also when the run failed before
// its prompt).
//
// A signal (interrupts.h) interrupts the turn through the session, as a
// client's cancel would; the run then ends as usual and fails with
// "interrupted".
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "agent_tools/questions.h"
#include "app/app.h"
#include "protocol/session.h"
#include "async/channel.h"
#include "base/error.h"
#include "cmd/brelm/headless_output.h"
#include "cmd/brelm/interrupts.h"
#include "routes/registry.h"
#include "tools/approval_hub.h"

namespace brelm::cmd {

struct HeadlessRun {
  std::string prompt;  // as typed or read, not trimmed
  std::optional<std::string> model;
  std::optional<std::string> reasoning_effort;
  bool quiet = false;
  bool verbose = false;
  // The signals that stop the run; none in tests that send none.
  std::shared_ptr<RunInterrupts> interrupts;
};

// The selection `--model` asks for: "provider/model" split at the first
// "/"; a bare model goes to the first live route (none when there is none).
std::optional<config::ModelSelection> model_override(const std::optional<std::string>& model,
                                                     const std::optional<std::string>& effort,
                                                     const routes::LlmRegistry& registry);

// Denies every approval request with "headless mode: no interactive
// approver", writing "[approval denied] <tool> <arguments> (headless
// mode)" first unless `quiet`. Runs until the notice channel is closed and
// empty.
boost::asio::awaitable<void> headless_deny_approvals(
    tools::ApprovalHub hub, async::Receiver<tools::PendingApproval> notices, bool quiet,
    std::shared_ptr<HeadlessStreams> streams);

// Answers every question with {"answered": false, "note": ...}, the note
// telling the model that nobody will answer and to go on by its own
// judgement, writing "[user question] <questions as compact JSON>
// (auto-answered in headless mode)" to standard error first unless
// `quiet`. Runs until the notice channel is closed and empty.
boost::asio::awaitable<void> headless_answer_questions(
    agent_tools::QuestionHub hub, async::Receiver<agent_tools::PendingQuestion> notices,
    bool quiet, std::shared_ptr<HeadlessStreams> streams);

// How following a turn ended, and what the command reports for it.
struct FollowEnd {
  enum class Kind {
    kTurnEnded,      // the turn-ended event came
    kShutDown,       // the session shut down before it
    kEventsEnded,    // the session's events ended before it
    kNoEndAfterError,  // a step failed, and the turn's end did not follow in time
  };
  Kind kind = Kind::kTurnEnded;
  std::optional<protocol::event::TurnEndReason> reason;  // kTurnEnded
  std::optional<protocol::event::StepFailed> failure;    // the last step failure, if any
};
// Why a run failed. `shown` when standard error has told the user already
// (the turn's "[error …]" or "[turn ended: …]" lines): the process then
// fails without a fatal line that would only repeat it, unless verbose.
struct RunFailure {
  RunFailure() = default;
  RunFailure(base::Error e, bool shown_already = false)  // NOLINT: any error converts
      : error(std::move(e)), shown(shown_already) {}
  base::Error error;
  bool shown = false;
};
using RunStatus = base::Result<void, RunFailure>;

// Success for a turn that ended "completed", "max-tokens" or
// "interrupted"; otherwise an error that says what happened.
RunStatus headless_outcome(const FollowEnd& end);

// Takes the assembled services over; they are released (and the log files
// flushed) before it returns.
boost::asio::awaitable<RunStatus> run_headless(app::AppServices services, HeadlessRun run,
                                               std::shared_ptr<HeadlessStreams> streams);

}  // namespace brelm::cmd
