// Why the system put a message into the conversation.
//
// A message the user typed or the model produced has no source; every
// message the agent injects itself (instruction files, runtime and time
// context, skills, reminders, goal rounds, job notices, settled subagents,
// messages from other agents, plan-mode notices, an interrupted turn)
// carries a `MessageSource` in `Message::source`. Readers of the
// conversation find earlier injected messages of one kind by it (the
// runtime-context injector looks back for the latest "runtime-context").
//
// JSON: one object, "kind" first, then the variant's fields:
//   {"kind":"goal","goal_id":"g","revision":1,"round":2}
//   {"kind":"time-context"}
// "kind" may stand anywhere when read (also as the variant's position on
// buffered input); unknown keys are skipped; `baseline` is written only when
// true and reads false when missing; the `name` of "runtime-context" is
// always written and reads "" when missing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "protocol/text.h"
#include "serde/describe.h"

namespace brelm::protocol::source {

enum class InstructionAction : uint8_t { kSet, kReplace, kRemove };

struct InstructionChange {
  InstructionAction action = InstructionAction::kSet;
  std::string scope;
  std::string path;
  std::optional<std::string> digest;
  friend bool operator==(const InstructionChange&, const InstructionChange&) = default;
};

struct SkillCatalogEntry {
  std::string name;
  std::string description;
  friend bool operator==(const SkillCatalogEntry&, const SkillCatalogEntry&) = default;
};

// Workspace instruction files, or changes to them; `baseline` marks a
// complete set that replaces every earlier delivery.
struct AgentInstructions {
  std::vector<InstructionChange> changes;
  bool baseline = false;
  std::optional<std::string> baseline_identity;
  friend bool operator==(const AgentInstructions&, const AgentInstructions&) = default;
};
// A runtime-context snapshot (name and form "snapshot"); a later one
// supersedes the earlier ones.
struct RuntimeContext {
  std::string name;
  std::optional<std::string> form;
  friend bool operator==(const RuntimeContext&, const RuntimeContext&) = default;
};
struct TimeContext {
  friend bool operator==(const TimeContext&, const TimeContext&) = default;
};
struct Skill {
  std::string name;
  friend bool operator==(const Skill&, const Skill&) = default;
};
struct SkillCatalog {
  std::vector<SkillCatalogEntry> entries;
  friend bool operator==(const SkillCatalog&, const SkillCatalog&) = default;
};
struct RepeatToolReminder {
  uint32_t count = 0;
  friend bool operator==(const RepeatToolReminder&, const RepeatToolReminder&) = default;
};
struct ToolMarkupLeak {
  uint32_t count = 0;
  friend bool operator==(const ToolMarkupLeak&, const ToolMarkupLeak&) = default;
};
struct Goal {
  std::string goal_id;
  uint64_t revision = 0;
  uint64_t round = 0;
  friend bool operator==(const Goal&, const Goal&) = default;
};
struct JobNotice {
  std::string job_id;
  friend bool operator==(const JobNotice&, const JobNotice&) = default;
};
struct SubagentSettled {
  std::string child_id;
  friend bool operator==(const SubagentSettled&, const SubagentSettled&) = default;
};
struct AgentMessage {
  std::string sender_id;
  friend bool operator==(const AgentMessage&, const AgentMessage&) = default;
};
struct PlanModeNotice {
  bool active = false;
  friend bool operator==(const PlanModeNotice&, const PlanModeNotice&) = default;
};
struct TurnInterrupted {
  friend bool operator==(const TurnInterrupted&, const TurnInterrupted&) = default;
};

// Construction from each kind, copy, move, destruction and comparison are
// defined once, in message.cc: every injector that tags a message calls them
// instead of instantiating the variant's machinery again.
struct MessageSource {
  using Value = std::variant<AgentInstructions, RuntimeContext, TimeContext, Skill, SkillCatalog,
                             RepeatToolReminder, ToolMarkupLeak, Goal, JobNotice, SubagentSettled,
                             AgentMessage, PlanModeNotice, TurnInterrupted>;
  MessageSource(AgentInstructions v);
  MessageSource(RuntimeContext v);
  MessageSource(TimeContext v);
  MessageSource(Skill v);
  MessageSource(SkillCatalog v);
  MessageSource(RepeatToolReminder v);
  MessageSource(ToolMarkupLeak v);
  MessageSource(Goal v);
  MessageSource(JobNotice v);
  MessageSource(SubagentSettled v);
  MessageSource(AgentMessage v);
  MessageSource(PlanModeNotice v);
  MessageSource(TurnInterrupted v);
  MessageSource();
  MessageSource(const MessageSource&);
  MessageSource(MessageSource&&) noexcept;
  MessageSource& operator=(const MessageSource&);
  MessageSource& operator=(MessageSource&&) noexcept;
  ~MessageSource();

  Value value;
  friend bool operator==(const MessageSource&, const MessageSource&);
};

}  // namespace brelm::protocol::source

namespace brelm::serde {


template <>
struct Describe<protocol::source::InstructionAction> {
  static constexpr EnumOpts enumeration{.name = "InstructionAction"};
  static constexpr std::array variants = {Variant{"set"}, Variant{"replace"},
                                          Variant{"remove"}};
};

template <>
struct Describe<protocol::source::InstructionChange> {
  using T = protocol::source::InstructionChange;
  static constexpr RecordOpts record{.name = "InstructionChange"};
  static constexpr auto fields = serde::Fields{
      field("action", &T::action),
      protocol::text_field("scope", &T::scope),
      protocol::text_field("path", &T::path),
      protocol::text_field("digest", &T::digest),
  };
};

template <>
struct Describe<protocol::source::SkillCatalogEntry> {
  using T = protocol::source::SkillCatalogEntry;
  static constexpr RecordOpts record{.name = "SkillCatalogEntry"};
  static constexpr auto fields = serde::Fields{
      protocol::text_field("name", &T::name),
      protocol::text_field("description", &T::description),
  };
};

#define BRELM_SOURCE_VARIANT(Type, Name) \
  static constexpr RecordOpts record{.name = Name, .expect_prefix = "struct variant "}

template <>
struct Describe<protocol::source::AgentInstructions> {
  using T = protocol::source::AgentInstructions;
  BRELM_SOURCE_VARIANT(T, "MessageSource::AgentInstructions");
  static constexpr auto fields = serde::Fields{
      field("changes", &T::changes),
      field("baseline", &T::baseline).defaulted().write_if_true(),
      protocol::text_field("baseline_identity", &T::baseline_identity),
  };
};
template <>
struct Describe<protocol::source::RuntimeContext> {
  using T = protocol::source::RuntimeContext;
  BRELM_SOURCE_VARIANT(T, "MessageSource::RuntimeContext");
  static constexpr auto fields = serde::Fields{
      protocol::text_field("name", &T::name).defaulted(),
      protocol::text_field("form", &T::form),
  };
};
template <>
struct Describe<protocol::source::TimeContext> {
  BRELM_SOURCE_VARIANT(protocol::source::TimeContext, "MessageSource::TimeContext");
  static constexpr auto fields = serde::Fields{};
};
template <>
struct Describe<protocol::source::Skill> {
  using T = protocol::source::Skill;
  BRELM_SOURCE_VARIANT(T, "MessageSource::Skill");
  static constexpr auto fields = serde::Fields{protocol::text_field("name", &T::name)};
};
template <>
struct Describe<protocol::source::SkillCatalog> {
  using T = protocol::source::SkillCatalog;
  BRELM_SOURCE_VARIANT(T, "MessageSource::SkillCatalog");
  static constexpr auto fields = serde::Fields{field("entries", &T::entries)};
};
template <>
struct Describe<protocol::source::RepeatToolReminder> {
  using T = protocol::source::RepeatToolReminder;
  BRELM_SOURCE_VARIANT(T, "MessageSource::RepeatToolReminder");
  static constexpr auto fields = serde::Fields{field("count", &T::count)};
};
template <>
struct Describe<protocol::source::ToolMarkupLeak> {
  using T = protocol::source::ToolMarkupLeak;
  BRELM_SOURCE_VARIANT(T, "MessageSource::ToolMarkupLeak");
  static constexpr auto fields = serde::Fields{field("count", &T::count)};
};
template <>
struct Describe<protocol::source::Goal> {
  using T = protocol::source::Goal;
  BRELM_SOURCE_VARIANT(T, "MessageSource::Goal");
  static constexpr auto fields = serde::Fields{
      protocol::text_field("goal_id", &T::goal_id),
      field("revision", &T::revision),
      field("round", &T::round),
  };
};
template <>
struct Describe<protocol::source::JobNotice> {
  using T = protocol::source::JobNotice;
  BRELM_SOURCE_VARIANT(T, "MessageSource::JobNotice");
  static constexpr auto fields = serde::Fields{protocol::text_field("job_id", &T::job_id)};
};
template <>
struct Describe<protocol::source::SubagentSettled> {
  using T = protocol::source::SubagentSettled;
  BRELM_SOURCE_VARIANT(T, "MessageSource::SubagentSettled");
  static constexpr auto fields = serde::Fields{protocol::text_field("child_id", &T::child_id)};
};
template <>
struct Describe<protocol::source::AgentMessage> {
  using T = protocol::source::AgentMessage;
  BRELM_SOURCE_VARIANT(T, "MessageSource::AgentMessage");
  static constexpr auto fields = serde::Fields{protocol::text_field("sender_id", &T::sender_id)};
};
template <>
struct Describe<protocol::source::PlanModeNotice> {
  using T = protocol::source::PlanModeNotice;
  BRELM_SOURCE_VARIANT(T, "MessageSource::PlanModeNotice");
  static constexpr auto fields = serde::Fields{field("active", &T::active)};
};
template <>
struct Describe<protocol::source::TurnInterrupted> {
  BRELM_SOURCE_VARIANT(protocol::source::TurnInterrupted, "MessageSource::TurnInterrupted");
  static constexpr auto fields = serde::Fields{};
};

#undef BRELM_SOURCE_VARIANT

template <>
struct Describe<protocol::source::MessageSource> {
  static constexpr UnionOpts union_{
      .name = "MessageSource", .style = Tagging::kInternal, .tag = "kind"};
  static constexpr auto value = &protocol::source::MessageSource::value;
  static constexpr std::array variants = {
      Variant{"agent-instructions"}, Variant{"runtime-context"},
      Variant{"time-context"},       Variant{"skill"},
      Variant{"skill-catalog"},      Variant{"repeat-tool-reminder"},
      Variant{"tool-markup-leak"},   Variant{"goal"},
      Variant{"job-notice"},         Variant{"subagent-settled"},
      Variant{"agent-message"},      Variant{"plan-mode-notice"},
      Variant{"turn-interrupted"}};
};

}  // namespace brelm::serde
