/*
 * Puts questions to the user and turns the reply, or its absence, into a tool result. Both
 * handlers check the context and the arguments first and only then suspend on the sink, so a call
 * that fails a check does not reach the user. One returns the answer as it came; the other
 * searches it for an approval and changes the plan-mode state only once it has found one.
 */
#include "agent_tools/question_tools.h"

#include "base/utf8.h"
#include "log/log.h"
#include "tools/catalog.h"

namespace brelm::agent_tools {

namespace {

using json::Object;
using json::Value;
using tools::AskError;
using tools::ToolError;

// plan_review_question writes this id into the question and read_review looks for it in the
// answer; if the two differed, no approval would be recognised.
constexpr std::string_view kPlanReviewId = "plan-review";
constexpr std::string_view kApproved =
    "Plan approved -- plan mode exited; carry out the plan starting with your next step.";

// The failure text of an AskError for the kinds every asking tool treats
// alike; `dismissed` is the tool's own text for a dismissal.
std::string ask_failure(const AskError& error, std::string_view dismissed) {
  switch (error.kind) {
    case AskError::Kind::kDismissed:
      return std::string(dismissed);
    case AskError::Kind::kAborted:
      return "ASK_ABORTED: " + error.message;
    case AskError::Kind::kTimedOut:
      return "ASK_TIMED_OUT: " + error.message;
  }
  // Reached only for a kind the switch does not name; the message then goes out without a prefix.
  return error.message;
}

bool is_non_empty_object(const Value& v) { return v.is_object() && !v.as_object().empty(); }

// Whether a line of the plan is a step: "## " or "- " after its leading
// white space.
bool is_step(std::string_view line) {
  // Indentation is ignored, so a nested list item counts. The space is part of the mark: "##x" and
  // "-y" are not steps, and neither is "### x", whose third character is another "#".
  const std::string_view rest = base::trim_white_space_start(line);
  return rest.starts_with("## ") || rest.starts_with("- ");
}

// Looks at one line at a time by shrinking the view. For "# T\n- a" the first `end` is 3, "# T" is
// no step, four characters are dropped, and "- a" matches.
bool has_step(std::string_view plan) {
  while (!plan.empty()) {
    const std::size_t end = plan.find('\n');
    // With no line feed left, `end` is npos and substr gives the whole rest, so an unterminated
    // last line is checked too.
    std::string_view line = plan.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (is_step(line)) return true;
    // Must come before the removal: npos + 1 wraps to 0, nothing would be removed, and the loop
    // would not end.
    if (end == std::string_view::npos) break;
    plan.remove_prefix(end + 1);
  }
  return false;
}

// The user's decision in an answer: approved (with the custom text, if any
// was given as a string), or the message to keep planning with.
struct Review {
  bool approved = false;
  std::string feedback;  // approved: the custom text; else the failure message
};

// Approval needs an exact match at every level; a null answer, a missing list or an entry of the
// wrong shape ends in the last return, which keeps plan mode on.
Review read_review(const Value& answer) {
  const Value* answers = answer.find("answers");
  const json::Array* entries = answers ? answers->if_array() : nullptr;
  if (entries) {
    for (const Value& entry : *entries) {
      const Value* id = entry.find("id");
      if (!id || !id->is_string() || id->as_string() != kPlanReviewId) continue;
      const Value* selected = entry.find("selected");
      const Value* custom = entry.find("custom");
      const std::string* custom_text = custom ? custom->if_string() : nullptr;
      if (const json::Array* labels = selected ? selected->if_array() : nullptr) {
        for (const Value& label : *labels) {
          // Must equal the label in plan_review_question, including case. One "Approve" is enough,
          // even if other labels are selected beside it.
          if (label.is_string() && label.as_string() == "Approve") {
            return {true, custom_text ? *custom_text : std::string()};
          }
        }
      }
      // Custom text without an approval counts as feedback; an empty string is treated like none.
      if (custom_text && !custom_text->empty()) {
        return {false, "The user chose to keep planning; their feedback: " + *custom_text};
      }
      // The first entry with the review id decides, even if a later one approves.
      break;
    }
  }
  return {false, "The user chose to keep planning; revise the plan and present it again."};
}

}  // namespace

// ---- ask_user_question ----------------------------------------------------------------

tools::ToolSpec AskUserTool::spec() const { return tools::catalog::ask_user_question(); }

// `arguments` and `context` are references used by a coroutine, so the caller must keep both alive
// until the call has finished.
asio::awaitable<tools::ToolResult> AskUserTool::handle(const json::Value& arguments,
                                                       const tools::ToolContext& context) {
  const std::string tool(name());
  if (!context.direct_human_turn) {
    co_return base::Fail(ToolError::failed(
        tool,
        "DELEGATED_CALLER: ask_user_question can only be called from a direct human top-level "
        "turn \u2014 subagents and automated continuations cannot ask the user"));
  }
  const Value* questions = arguments.find("questions");
  // Only the presence of `questions` is checked. Its shape is not, so a number or an empty array
  // is passed on to the sink.
  if (!is_non_empty_object(arguments) || !questions) {
    co_return base::Fail(ToolError::failed(tool, "questions is required"));
  }
  tools::AskResult answer = co_await sink_->ask(context.session_text(), *questions);
  if (!answer) {
    co_return base::Fail(ToolError::failed(
        tool, ask_failure(answer.error(), "The user dismissed the question to speak instead; "
                                          "stop here and wait for their message.")));
  }
  co_return tools::ToolOutput{std::move(*answer), false};
}

std::string AskUserTool::render(const json::Value&, const tools::ToolOutput& output) const {
  return output.content.dump();
}

// ---- exit_plan_mode -------------------------------------------------------------------

json::Value plan_review_question(std::string plan) {
  // read_review compares the label with the selected entries, so changing it here alone would turn
  // each approval into "keep planning".
  Value approve(Object{{"label", Value("Approve")},
                       {"description",
                        Value("Leave plan mode; the plan is carried out from the next step.")}});
  Value keep(Object{{"label", Value("Keep planning")},
                    {"description", Value("Stay in plan mode; feedback goes back to the model.")}});
  Value question(Object{{"id", Value(kPlanReviewId)},
                        {"header", Value("Plan review")},
                        {"question", Value("Approve this plan and leave plan mode?")},
                        {"detail", Value(std::move(plan))},
                        {"options", Value(json::Array{std::move(approve), std::move(keep)})}});
  return Value(json::Array{std::move(question)});
}

tools::ToolSpec ExitPlanModeTool::spec() const { return tools::catalog::exit_plan_mode(); }

// The plan-mode checks come before the plan checks, so a call outside plan mode is told so even
// when its plan is malformed too.
asio::awaitable<tools::ToolResult> ExitPlanModeTool::handle(const json::Value& arguments,
                                                            const tools::ToolContext& context) {
  const std::string tool(name());
  // The capture by reference holds across the waits because `tool` and the lambda live in the same
  // coroutine frame.
  auto fail = [&tool](std::string message) {
    return tools::ToolResult(base::Fail(ToolError::failed(tool, std::move(message))));
  };
  if (!context.plan_mode) co_return fail("plan mode state is not available");
  if (!context.plan_mode->active()) {
    co_return fail(
        "plan mode is not active -- present the plan as a normal reply and proceed; "
        "exit_plan_mode is only usable while in plan mode");
  }
  const Value* plan = arguments.find("plan");
  if (!is_non_empty_object(arguments) || !plan || !plan->is_string()) {
    co_return fail("plan is required (a markdown string)");
  }
  // A view into `arguments`, used for the shape checks alone; the user is shown the plan
  // untrimmed.
  const std::string_view trimmed = base::trim_white_space(plan->as_string());
  if (!trimmed.starts_with("# ")) co_return fail("plan must start with a # heading that names it");
  // The title cannot pass as a step, since "# " is neither mark; a plan needs at least one further
  // line.
  if (!has_step(trimmed)) {
    co_return fail("plan must contain at least one step (a ## subheading or - list item)");
  }

  tools::AskResult answer =
      co_await sink_->ask(context.session_text(), plan_review_question(plan->as_string()));
  if (!answer) {
    co_return fail(ask_failure(answer.error(),
                               "The user dismissed the plan review to speak instead; stay in plan "
                               "mode, stop here, and wait for their message."));
  }
  Review review = read_review(*answer);
  // Leaving here keeps plan mode on and writes nothing to the log.
  if (!review.approved) co_return fail(std::move(review.feedback));

  // Off before the log append, so the calls that follow already pass.
  context.plan_mode->set_active(false);
  // The sink is optional, and a failed append is only logged: the mode is already off and the
  // approval stands.
  if (context.plan_mode_sink) {
    tools::SinkResult logged = co_await context.plan_mode_sink->append(false);
    if (!logged) {
      BRELM_WARN("tools::plan_mode", "failed to append plan-mode exit to session log",
                 {{"error", logged.error()}});
    }
  }
  co_return tools::ToolOutput{
      Value(Object{{"approved", Value(true)}, {"feedback", Value(std::move(review.feedback))}}),
      false};
}

// Does not look at `approved`, because handle returns an output only after an approval and an
// error otherwise.
std::string ExitPlanModeTool::render(const json::Value&, const tools::ToolOutput& output) const {
  const Value* feedback = output.content.find("feedback");
  if (feedback && feedback->is_string() && !feedback->as_string().empty()) {
    return std::string(kApproved) + "\n\nUser feedback: " + feedback->as_string();
  }
  return std::string(kApproved);
}

}  // namespace brelm::agent_tools
