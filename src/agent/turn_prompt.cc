#include "agent/turn_prompt.h"

#include <sys/utsname.h>

#include <chrono>
#include <filesystem>
#include <system_error>

#include "agent/log_visitors.h"
#include "async/runtime.h"
#include "persistence/session_log.h"
#include "prompt/injections.h"
#include "prompt/render.h"
#include "prompt/tool_guidance.h"
#include "protocol/session.h"

namespace brelm::agent {

namespace {

constexpr std::string_view kPlanModeReminder =
    "You are in plan mode. Stay in plan mode until exit_plan_mode succeeds or the user switches "
    "the session mode. Imperative language to implement changes means plan the implementation, "
    "not execute it. A user's conversational agreement -- including an answer confirming "
    "something you asked -- approves nothing and does not end plan mode; fold the confirmed "
    "decision into the plan and submit it through exit_plan_mode.\n\n"
    "Explore first. Use non-mutating reads, searches, static analysis, and checks to ground the "
    "plan in the actual repository. Do not edit or write files, change configuration, run "
    "formatters or code generation that rewrites tracked files, commit, or otherwise carry out "
    "the plan. Prefer existing functions and patterns over new machinery.\n\n"
    "The tool catalog stays the same across modes for request-cache stability. These plan-mode "
    "rules override any later tool description or guidance that suggests using mutation tools; "
    "those tools remain listed to keep the tool catalog unchanged.\n\n"
    "Resolve discoverable facts by inspection. Use ask_user_question only for user-owned choices "
    "or material ambiguity that inspection cannot answer. Do not ask the user where code lives "
    "or how current behavior works when you can find out.\n\n"
    "Make the plan decision-complete: state the goal and success criteria; group implementation "
    "changes by subsystem; identify public API, schema, and data-flow changes; cover edge cases, "
    "failure modes, tests, acceptance criteria, and explicit assumptions. Keep it concise enough "
    "to review but detailed enough that another engineer can implement it without making design "
    "decisions.\n\n"
    "When ready, call exit_plan_mode with the complete plan markdown, starting with a # title. "
    "Make exit_plan_mode the only and final tool call in that assistant response: it presents "
    "the plan for approval, and implementation begins only in a later step after approval. Do "
    "not paste the final plan as a plain reply or ask \"should I proceed?\" through prose or "
    "ask_user_question. If review rejects it, incorporate the feedback and present again.";

int64_t millis(base::WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::optional<std::string> process_cwd() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  return p.string();
}

bool same_entries(const std::vector<protocol::source::SkillCatalogEntry>& a,
                  const std::vector<protocol::source::SkillCatalogEntry>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].description != b[i].description) return false;
  }
  return true;
}

}  // namespace

std::string_view plan_mode_reminder() { return kPlanModeReminder; }

std::string delegation_notice(std::string_view parent_session) {
  std::string text = "You are operating as a subagent (delegate). Your parent session is ";
  text += parent_session;
  text +=
      ". You have reduced capabilities compared to the parent agent. Complete the task you were "
      "given and return your result. Do not spawn further subagents unless explicitly instructed "
      "(delegation depth is capped by the deployment; attempts beyond the cap are rejected).";
  return text;
}

const prompt::PlatformInfo& host_platform() {
  static const prompt::PlatformInfo info = [] {
    prompt::PlatformInfo p{"linux", "unknown", "bash"};
    struct utsname u {};
    if (::uname(&u) == 0 && u.machine[0] != '\0') p.arch = u.machine;
    return p;
  }();
  return info;
}

boost::asio::awaitable<void> append_context_message(persistence::SessionLogStore& log,
                                                    EventSender& events,
                                                    protocol::Message message) {
  const bool announce = message.role == protocol::Role::kSystem || message.source.has_value();
  std::optional<protocol::Message> copy;
  if (announce) copy = message;
  auto appended = co_await log.append_message(std::move(message));
  (void)appended;  // a lost context message is sent again when it is next due
  if (copy) announce_message(log, events, std::move(*copy));
}

void announce_message(const persistence::SessionLogStore& log, EventSender& events,
                      protocol::Message message) {
  protocol::event::MessageAppended event{log.current_turn(), log.current_step(), std::move(message)};
  (void)events.send(protocol::event::Event{std::move(event)});
}

TurnPrompt::TurnPrompt(prompt::SystemPrompt registry, const TurnPromptInputs& inputs,
                       std::shared_ptr<const base::Clock> clock)
    : registry_(std::move(registry)), clock_(std::move(clock)) {
  const bool minimal = inputs.agent_mode == protocol::AgentMode::kMinimal;
  registry_.set_persona_prefix(
      std::string(minimal ? kMinimalPersonaPrefix : kStandardPersonaPrefix));
  registry_.set_persona_suffix(minimal ? std::string() : std::string(kStandardPersonaSuffix));
  if (inputs.parent_session) {
    // A subagent meets no user on the process's surface: it answers to
    // the agent that started it.
    prompt::register_surface(registry_, prompt::Surface::kParentAgent);
    // A registry that already carries the notice keeps its own.
    (void)registry_.register_context({std::string(kDelegationContextId),
                                      prompt::SectionContent::text(
                                          delegation_notice(*inputs.parent_session)),
                                      kDelegationContextOrder});
  }
  registry_.replace_section(
      {std::string(prompt::kPlanPolicyId),
       prompt::SectionContent::provider(
           [plan = inputs.plan_mode](const prompt::AssembleContext&) {
             return plan && plan->active() ? std::string(kPlanModeReminder) : std::string();
           }),
       prompt::kPlanPolicyOrder});

  workspace_root_ = inputs.cwd ? inputs.cwd : inputs.fs_root;
  ctx_.provider = inputs.selection.provider;
  ctx_.model = inputs.selection.model;
  ctx_.cwd = workspace_root_ ? workspace_root_ : process_cwd();
  ctx_.platform = host_platform();
  ctx_.approval_policy = inputs.approval_policy;
  ctx_.code_mode = inputs.code_mode;
  ctx_.server_tools_sent = inputs.server_tools_sent;
  ctx_.sandbox_mode = inputs.sandbox_mode;
  client_time_zone_ = inputs.client_time_zone;
}

std::string TurnPrompt::render() const { return prompt::render_prompt(registry_.assemble(ctx_)); }

boost::asio::awaitable<void> TurnPrompt::start(persistence::SessionLogStore& log,
                                               EventSender& events) {
  std::string text = render();
  const auto logged = read_log(log, last_system_prompt);
  if (!text.empty() && logged != text) {
    auto message = protocol::Message::create(protocol::Role::kSystem,
                                             {protocol::message::ContentBlock::shared_text(text)});
    co_await append_context_message(log, events, std::move(message));
  }
  current_text_ = std::move(text);
  const auto baselines = read_log(log, prompt::time_context_baselines);
  last_time_sample_ms_ = baselines.last_time_context_ms;
  log_baseline_ms_ = baselines.last_message_ms;
  in_turn_baseline_ms_.reset();
}

boost::asio::awaitable<void> TurnPrompt::inject_runtime_context(persistence::SessionLogStore& log,
                                                                EventSender& events) {
  std::string text = prompt::render_runtime_context_snapshot(registry_.assemble(ctx_));
  if (text.empty()) co_return;  // nothing to tell the model
  const auto retained = read_log(log, prompt::retained_runtime_context_text);
  if (retained == text) co_return;
  auto message = prompt::runtime_context_snapshot_message(std::move(text));
  co_await append_context_message(log, events, std::move(message));
}

boost::asio::awaitable<void> TurnPrompt::inject_time_context(persistence::SessionLogStore& log,
                                                             EventSender& events,
                                                             uint64_t turn, uint64_t step) {
  const base::WallTime now = clock_->now();
  const int64_t now_ms = millis(now);
  if (last_time_sample_ms_ && now_ms - *last_time_sample_ms_ < kTimeContextIntervalMs) co_return;
  const std::optional<int64_t> baseline = step <= 1 ? log_baseline_ms_ : in_turn_baseline_ms_;
  const std::optional<std::string_view> zone =
      client_time_zone_ ? std::optional<std::string_view>(*client_time_zone_) : std::nullopt;
  std::string text = prompt::render_time_context(now, turn, step, baseline, zone);
  last_time_sample_ms_ = now_ms;
  in_turn_baseline_ms_ = now_ms;
  if (text.empty()) co_return;
  auto message = prompt::time_context_message(std::move(text));
  co_await append_context_message(log, events, std::move(message));
}

boost::asio::awaitable<std::optional<std::vector<protocol::source::SkillCatalogEntry>>>
skill_catalog_entries(std::shared_ptr<tools::SkillCatalogBackend> catalog,
                      async::BlockingPool* blocking, std::optional<std::string> workspace) {
  if (!catalog || !workspace) co_return std::nullopt;
  auto entries = [catalog, root = std::filesystem::path(*workspace)] {
    return catalog->entries(root);
  };
  if (!blocking) co_return entries();
  std::vector<protocol::source::SkillCatalogEntry> listed =
      co_await blocking->spawn_blocking(std::move(entries));
  co_return listed;
}

boost::asio::awaitable<void> TurnPrompt::inject_skill_catalog(
    persistence::SessionLogStore& log, EventSender& events,
    std::optional<std::vector<protocol::source::SkillCatalogEntry>> entries) {
  if (!entries || !workspace_root_) co_return;
  const auto retained = read_log(log, prompt::retained_skill_catalog_entries);
  if (retained ? same_entries(*retained, *entries) : entries->empty()) co_return;
  std::string text = prompt::render_skill_catalog_text(*entries, retained.has_value());
  auto message = prompt::skill_catalog_message(std::move(text), std::move(*entries));
  co_await append_context_message(log, events, std::move(message));
}

boost::asio::awaitable<void> TurnPrompt::refresh_system_prompt(persistence::SessionLogStore& log,
                                                               EventSender& events) {
  std::string text = render();
  if (text.empty() || text == current_text_) co_return;
  current_text_ = text;
  auto message = protocol::Message::create(
      protocol::Role::kSystem, {protocol::message::ContentBlock::shared_text(std::move(text))});
  co_await append_context_message(log, events, std::move(message));
}

prompt::InstructionVersions InstructionStates::get(std::string_view session_id) const {
  std::lock_guard lock(mu_);
  auto it = map_.find(std::string(session_id));
  return it == map_.end() ? prompt::InstructionVersions() : it->second;
}

void InstructionStates::put(std::string session_id, prompt::InstructionVersions versions) {
  std::lock_guard lock(mu_);
  map_.insert_or_assign(std::move(session_id), std::move(versions));
}

void InstructionStates::erase(std::string_view session_id) {
  std::lock_guard lock(mu_);
  map_.erase(std::string(session_id));
}

boost::asio::awaitable<void> inject_instruction_changes(
    prompt::InstructionFs& fs, InstructionStates& states,
    const std::optional<std::string>& user_global, persistence::SessionLogStore& log,
    EventSender& events, const std::optional<std::string>& workspace_root,
    const std::vector<std::string>& touched, bool baseline) {
  if (!workspace_root) co_return;
  prompt::ReconcileConfig config;
  config.cwd = *workspace_root;
  config.user_global = user_global;
  const auto visible = read_log(log, prompt::visible_instruction_changes);
  const std::string session = log.session_id().to_string();
  prompt::InstructionVersions versions = states.get(session);
  auto message =
      co_await prompt::reconcile_instructions(config, versions, visible, fs, touched, baseline);
  states.put(session, std::move(versions));
  if (message) co_await append_context_message(log, events, std::move(*message));
}

}  // namespace brelm::agent
