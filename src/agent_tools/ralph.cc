/*
 * Checks a call's arguments and the spawner's abilities, then runs child workers one at a time
 * under a single deadline. The handle method owns the Rounds input and the Progress record, and
 * run_rounds works on both by reference; an accepted "continue" report goes into Progress, from
 * where the next prompt quotes it. A completion, a blocker or a used-up round count leaves
 * run_rounds through finished, while a failed child or a refused report leaves it as a tool error.
 * When the deadline passes, run_rounds gives no result, so handle builds the output from what
 * Progress holds.
 */
#include "agent_tools/ralph.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "agent_tools/internal/chars.h"
#include "agent_tools/round_report.h"
#include "async/timer.h"
#include "base/utf8.h"
#include "tools/catalog.h"

namespace brelm::agent_tools {

namespace {

using json::Object;
using json::Value;
using tools::ToolError;

constexpr std::string_view kRalph = "ralph";
constexpr std::string_view kTruncationMarker = "\n\u2026 [truncated]";
// Counts characters, not bytes: the line feed, the ellipsis, the space and the 11 characters of
// "[truncated]" make 14. cut_to_chars subtracts this number, so it has to change together with the
// marker.
constexpr std::size_t kTruncationMarkerChars = 14;
// How much of a failed worker's result a failure quotes.
constexpr std::uint64_t kCauseChars = 2000;

ToolError ralph_error(std::string message) {
  return ToolError::failed(std::string(kRalph), std::move(message));
}

std::string round_words(std::uint64_t n) {
  return n == 1 ? std::string("1 round") : fmt::format("{} rounds", n);
}

// What one call's rounds have come to so far; read again after the
// deadline abandoned them.
struct Progress {
  std::uint64_t rounds = 0;  // the last round whose worker answered
  std::optional<RoundReport> last;  // the last accepted "continue" report
};

enum class Outcome { kComplete, kBlocked, kBudgetLimited };

// Only the text is cut to max_output_chars. The report value goes in whole, so a long report can
// lose its end in "text" and still be complete under "report".
tools::ToolOutput finished(Outcome outcome, std::uint64_t rounds, const RoundReport& report,
                           std::uint64_t max_output_chars) {
  const std::string words = round_words(rounds);
  std::string text;
  std::string_view status;
  switch (outcome) {
    case Outcome::kComplete:
      status = "complete";
      text = fmt::format("Ralph worker reported completion after {}.", words);
      break;
    case Outcome::kBlocked:
      status = "blocked";
      text = fmt::format("Ralph worker reported a blocker after {}.", words);
      break;
    case Outcome::kBudgetLimited:
      status = "budget-limited";
      text = fmt::format("Ralph reached its {} limit; the worker reported work remaining.", words);
      break;
  }
  text += "\nFinal report:\n";
  text += indented_text(report);
  return tools::ToolOutput{Value(Object{{"rounds", Value(rounds)},
                                        {"status", Value(status)},
                                        {"report", report_value(report)},
                                        {"text", Value(cut_to_chars(text, max_output_chars))}}),
                           false};
}

struct Rounds {
  std::shared_ptr<tools::SubagentSpawner> spawner;
  // Borrowed from the tool's limits_, so the tool has to outlive the call's coroutine.
  const tools::RalphLimits& limits;
  std::string objective;
  std::uint64_t count;
  std::optional<std::string> parent;
};

// Needs run.count to be at least 1, which handle checks: with 0 the loop would be skipped and
// progress.last would be dereferenced empty. Progress belongs to the caller so that it can still
// be read when this coroutine is abandoned midway.
asio::awaitable<tools::ToolResult> run_rounds(Rounds& run, Progress& progress) {
  for (std::uint64_t r = 1; r <= run.count; ++r) {
    const RoundReport* last = progress.last ? &*progress.last : nullptr;
    const std::string handoff =
        last ? compact_text(*last) : std::string("(none \u2014 this is the first round)");
    std::string prompt = ralph_round_prompt(run.objective, r, run.count, handoff);
    std::optional<std::string> label("ralph-round");
    tools::SpawnerResult<tools::SubagentOutcome> answer =
        co_await run.spawner->spawn(std::move(prompt), std::move(label), false, run.parent);
    if (!answer) {
      co_return base::Fail(ralph_error(
          fmt::format("Ralph round {} child failed before producing a structured report: {}\n{}", r,
                      answer.error(), handoff_note(last))));
    }
    // Counted once the child has answered, before its report is read. If the deadline passes while
    // round 3 is running, this still says 2.
    progress.rounds = r;
    base::Result<RoundReport, std::string> report = parse_report(answer->result);
    // Parsing comes before the stop reason, so a worker that stopped early but left a readable
    // report goes on to validation like the others. The stop reason matters only when nothing
    // could be read.
    if (!report && answer->stop_reason != tools::SubagentStopReason::kCompleted) {
      // The worker ended without finishing its turn: its result is the
      // cause (a failed turn's error), not a report gone wrong.
      co_return base::Fail(ralph_error(fmt::format(
          "Ralph round {} child ended {} before producing a structured report: {}\n{}", r,
          tools::stop_reason_text(answer->stop_reason), cut_to_chars(answer->result, kCauseChars),
          handoff_note(last))));
    }
    if (!report) {
      co_return base::Fail(ralph_error(fmt::format("Ralph round {} returned a malformed report: {}\n{}",
                                                   r, report.error(), handoff_note(last))));
    }
    // Parsing checks only the shape. The content rules and the size limit are applied here, before
    // the report can be returned or stored for the next round's prompt.
    base::Result<void, std::string> valid = report->validate(run.limits.max_handoff_chars);
    if (!valid) co_return base::Fail(ralph_error(fmt::format("Ralph round {}: {}", r, valid.error())));
    switch (report->status) {
      case RoundStatus::kComplete:
        co_return finished(Outcome::kComplete, r, *report, run.limits.max_output_chars);
      case RoundStatus::kBlocked:
        co_return finished(Outcome::kBlocked, r, *report, run.limits.max_output_chars);
      case RoundStatus::kContinue:
        progress.last = std::move(*report);
        break;
    }
  }
  // Reached only when every round reported "continue", so progress.last is set and progress.rounds
  // equals run.count.
  co_return finished(Outcome::kBudgetLimited, progress.rounds, *progress.last,
                     run.limits.max_output_chars);
}

}  // namespace

// The report rules in this text restate what parse_report reads and RoundReport::validate
// enforces, so a change to either side needs the same change here. The literal is a format string:
// a brace added to its wording must be doubled, while braces inside the objective or the handoff
// are plain arguments.
std::string ralph_round_prompt(std::string_view objective, std::uint64_t round,
                               std::uint64_t rounds, std::string_view handoff) {
  return fmt::format(
      "You are one fresh worker in a foreground Ralph loop. You receive no parent conversation and "
      "no prior child session. Do not call the ralph tool: this round already is its worker.\n\n"
      "Immutable objective:\n{}\n\n"
      "Ralph round: {} of {}.\n\n"
      "The shared workspace and its current working tree are the long-term memory and source of "
      "truth. Inspect them before acting, preserve existing work, perform concrete in-scope work, "
      "and verify what you change. Treat the previous report only as a bounded handoff; confirm it "
      "against the workspace.\n\n"
      "Previous structured handoff:\n{}\n\n"
      "Return one report with exact normalized strings as a JSON object on your final line, with "
      "fields: status (\"continue\", \"complete\", or \"blocked\"), summary (non-empty string), "
      "evidence (array of non-empty strings), nextSteps (array of non-empty strings), blocker "
      "(string). Use status \"continue\" with at least one nextSteps entry while useful work "
      "remains; \"complete\" only with concrete evidence and no nextSteps; \"blocked\" only when "
      "no meaningful progress is possible without human input or an external-state change. "
      "blocker must be empty unless blocked.",
      objective, round, rounds, handoff);
}

std::string cut_to_chars(std::string_view text, std::uint64_t max_chars) {
  if (base::count_scalars(text) <= max_chars) return std::string(text);
  // With a limit of 14 or less there is no room for any text beside the marker, and below 14 the
  // unsigned subtraction further down would wrap around. A limit of 3 gives the line feed, the
  // ellipsis and the space; a limit of 15 keeps one character of the text.
  if (max_chars < kTruncationMarkerChars + 1) {
    return std::string(internal::first_chars(kTruncationMarker, max_chars));
  }
  std::string out(internal::first_chars(text, max_chars - kTruncationMarkerChars));
  out += kTruncationMarker;
  return out;
}

// A null timer is replaced, so handle can use timer_ without a check. The spawner has no such
// fallback and must not be null.
RalphTool::RalphTool(std::shared_ptr<tools::SubagentSpawner> spawner, tools::RalphLimits limits,
                     std::shared_ptr<async::Timer> timer)
    : AgentTool(kRalph, {.long_running = true}),
      spawner_(std::move(spawner)),
      limits_(limits),
      timer_(timer ? std::move(timer) : async::real_timer()) {}

tools::ToolSpec RalphTool::spec() const { return tools::catalog::ralph(); }

asio::awaitable<tools::ToolResult> RalphTool::handle(const json::Value& arguments,
                                                     const tools::ToolContext& context) {
  const Value* objective_arg = arguments.find("objective");
  if (objective_arg == nullptr || !objective_arg->is_string()) {
    co_return base::Fail(ralph_error("objective is required"));
  }
  // Trimming comes first, so surrounding white space counts neither as content nor toward the size
  // limit. The view points into arguments; Rounds takes its own copy before the first suspension.
  const std::string_view objective = base::trim_white_space(objective_arg->as_string());
  if (objective.empty()) co_return base::Fail(ralph_error("Ralph objective must be a non-empty string"));
  if (objective.size() > kMaxObjectiveBytes) {
    co_return base::Fail(ralph_error(
        fmt::format("Ralph objective exceeds {} chars (got {}); keep the objective concise",
                    kMaxObjectiveBytes, objective.size())));
  }
  const Value* max_rounds = arguments.find("maxRounds");
  // A maxRounds that is absent or not an unsigned integer falls back to the configured limit. An
  // explicit 0 does not: it is kept and refused below.
  const std::uint64_t rounds =
      max_rounds && max_rounds->is_u64() ? max_rounds->as_u64() : limits_.max_rounds;
  if (rounds == 0) co_return base::Fail(ralph_error("Ralph maxRounds must be a positive integer"));
  if (rounds > limits_.max_rounds) {
    co_return base::Fail(ralph_error(fmt::format("Ralph maxRounds {} exceeds the deployment ceiling {}",
                                                 rounds, limits_.max_rounds)));
  }
  // Both provider checks run before any child is started, so an unsuitable provider costs no
  // round.
  if (!spawner_->supports_structured_output()) {
    co_return base::Fail(ralph_error("Ralph subagent provider does not support structured output"));
  }
  if (!spawner_->is_fresh()) {
    co_return base::Fail(
        ralph_error("Ralph subagent provider inherits parent context; Ralph requires a fresh provider"));
  }

  const auto total = std::chrono::seconds(limits_.total_deadline_secs) +
                     std::chrono::nanoseconds(limits_.total_deadline_nanos);
  const base::SteadyTime now = timer_->now();
  // Compares against the time left on the clock instead of adding first, since now + total could
  // overflow. With 100 seconds left before max() and a total of 600, the deadline becomes max().
  const base::SteadyTime deadline =
      total > base::SteadyTime::max() - now
          ? base::SteadyTime::max()
          : now + std::chrono::duration_cast<base::SteadyTime::duration>(total);
  Progress progress;
  Rounds run{spawner_, limits_, std::string(objective), rounds, context.session_text()};
  base::Result<tools::ToolResult, async::DeadlinePassed> ran =
      co_await async::with_deadline(*timer_, deadline, run_rounds(run, progress));
  // There are two layers of result here: the outer one says whether the rounds ended in time, the
  // inner one is the tool's own success or error and is passed on unchanged.
  if (ran) co_return std::move(*ran);

  // Passing the deadline is an ordinary output, not a tool error, so the caller keeps the last
  // accepted report. The minutes are whole ones: 90 seconds shows as 1.
  const std::string text = fmt::format(
      "Ralph exceeded its total deadline ({} minutes) and was stopped after {}; the last worker "
      "did not report completion.\n{}",
      limits_.total_deadline_secs / 60, round_words(progress.rounds),
      handoff_note(progress.last ? &*progress.last : nullptr));
  co_return tools::ToolOutput{
      Value(Object{{"rounds", Value(progress.rounds)},
                   {"status", Value("deadline-exceeded")},
                   {"report", progress.last ? report_value(*progress.last) : Value()},
                   {"text", Value(cut_to_chars(text, limits_.max_output_chars))}}),
      false};
}

std::string RalphTool::render(const json::Value&, const tools::ToolOutput& output) const {
  const Value* text = output.content.find("text");
  return text && text->is_string() ? text->as_string() : std::string();
}

}  // namespace brelm::agent_tools
