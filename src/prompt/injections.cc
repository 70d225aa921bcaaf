/*
 * Takes each kind of injected context through a round trip: a render function makes the text, a
 * message function tags it with a source, and a reader later finds the newest visible message by
 * that tag. Readers match the tag, not the wording, so a message without it would not be found
 * again. The indexed readers stop at the first match, while retained_context gathers the same
 * values in one backward walk. The two ways must agree, so a change to one reader needs its
 * counterpart in the other. Nothing is kept between calls.
 */
#include "prompt/injections.h"

#include "base/time_format.h"
#include "prompt/internal/visible.h"
#include "prompt/render.h"

namespace brelm::prompt {

namespace {

namespace src = protocol::source;

// `at` is scaled from seconds to milliseconds, so an entry without `ts_ms` is exact only to the
// second: `at` = 5 gives 5000.
int64_t entry_ms(const session_log::LogEntry& e) { return e.ts_ms.value_or(e.at * 1000); }

protocol::Message user_message(std::string text, src::MessageSource source) {
  protocol::Message m = protocol::Message::create(
      protocol::Role::kUser, {protocol::message::ContentBlock::text(std::move(text))});
  m.source = std::move(source);
  return m;
}

// Relies on the formatted time ending in a single "Z", which is cut off: 2026-01-15T12:00:00Z
// becomes 2026-01-15T12:00:00+00:00[UTC], the same shape as a zoned time.
std::string utc_text(base::WallTime t) {
  std::string s = base::format_rfc3339(t);  // "...Z"
  s.pop_back();
  return s + "+00:00[UTC]";
}

// Leaves out days, hours and minutes that are zero but always writes seconds: 90061000 gives "1d
// 1h 1m 1s", 86405000 gives "1d 5s" and 999 gives "0s". Expects `ms` >= 0; the caller clamps it.
std::string elapsed_text(int64_t ms) {
  const int64_t days = ms / 86'400'000;
  const int64_t hours = ms / 3'600'000 % 24;
  const int64_t minutes = ms / 60'000 % 60;
  const int64_t seconds = ms / 1000 % 60;
  std::string out;
  if (days >= 1) out += std::to_string(days) + "d ";
  if (hours >= 1) out += std::to_string(hours) + "h ";
  if (minutes >= 1) out += std::to_string(minutes) + "m ";
  return out + std::to_string(seconds) + "s";
}

}  // namespace

std::string render_time_context(base::WallTime now, uint64_t turn, uint64_t step,
                                std::optional<int64_t> baseline_ms,
                                std::optional<std::string_view> zone) {
  std::string time;
  std::string zone_line;
  if (zone) {
    // A zone that cannot be resolved falls back to UTC, and the text names the rejected zone so
    // that the model can ask about it.
    if (auto local = base::format_in_time_zone(now, *zone)) {
      time = *local + "[" + std::string(*zone) + "]";
      zone_line = "Client time zone for this request: " + std::string(*zone) +
                  ". Interpret otherwise-unqualified dates and times in this zone.";
    } else {
      time = utc_text(now);
      zone_line = "Client time zone for this request: unavailable (invalid zone \"" +
                  std::string(*zone) +
                  "\" provided). Ask the user to clarify otherwise-unqualified dates and times.";
    }
  } else {
    time = utc_text(now);
    zone_line =
        "Client time zone for this request: unavailable. Ask the user to clarify "
        "otherwise-unqualified dates and times.";
  }
  std::string elapsed = "unavailable";
  if (baseline_ms) {
    // Clamped because a log time may lie ahead of `now`; the result is then "0s", which stays
    // distinct from "unavailable".
    elapsed = elapsed_text(std::max<int64_t>(0, base::unix_millis(now) - *baseline_ms));
  }
  return "Time sampled while preparing turn " + std::to_string(turn) + ", step " +
         std::to_string(step) + ": " + time + "\n" + zone_line + "\nElapsed since the preceding " +
         (step == 1 ? "model-visible message" : "step context") + ": " + elapsed + ".";
}

namespace {

// Injected contexts have the user role too, so they count as messages when the last message time
// is sought.
bool is_exchange(const protocol::Message& m) {
  return m.role == protocol::Role::kUser || m.role == protocol::Role::kAssistant;
}
bool is_time_context(const protocol::Message& m) {
  return m.source && std::holds_alternative<src::TimeContext>(m.source->value);
}
bool is_runtime_context(const protocol::Message& m) {
  return m.source && std::holds_alternative<src::RuntimeContext>(m.source->value);
}
// The pointer leads into `m` and is valid only as long as `m` is; null when the source is missing
// or of another kind.
const src::SkillCatalog* skill_catalog_of(const protocol::Message& m) {
  return m.source ? std::get_if<src::SkillCatalog>(&m.source->value) : nullptr;
}

}  // namespace

TimeContextBaselines time_context_baselines(const derive::IndexedRecords& records) {
  const derive::RecordIndex& index = records.index();
  // The newest visible message of each exchange role; the newer one counts.
  const session_log::LogEntry* newest = nullptr;
  for (protocol::Role role : {protocol::Role::kUser, protocol::Role::kAssistant}) {
    // Each visit stops at its first match, as returning true ends it, so at most one entry per
    // role is compared.
    records.visit_visible_messages(index.messages_with_role(role), [&](const auto& e, const auto&) {
      // Address order stands for log order here, which holds only while the entries lie in one
      // contiguous array. The pointer is also used after the visit, so `e` must be the log's own
      // entry and not a temporary.
      if (newest == nullptr || newest < &e) newest = &e;
      return true;
    });
  }
  TimeContextBaselines out;
  if (newest != nullptr) out.last_message_ms = entry_ms(*newest);
  records.visit_visible_messages(index.messages_with_source<src::TimeContext>(),
                                 [&](const auto& e, const protocol::Message& m) {
                                   if (is_exchange(m)) out.last_time_context_ms = entry_ms(e);
                                   // A time context under some other role is passed over and the
                                   // search goes on to older ones.
                                   return is_exchange(m);
                                 });
  return out;
}

protocol::Message time_context_message(std::string text) {
  return user_message(std::move(text), {src::TimeContext{}});
}

std::string render_skill_catalog_text(const std::vector<SkillCatalogEntry>& entries,
                                      bool replacement) {
  // Withdraws the earlier list outright. An empty catalogue that replaces nothing takes the
  // general path below and gives an empty <available_skills> block.
  if (replacement && entries.empty()) {
    return "<system-reminder>\nThe available skill catalog changed. No skills are currently "
           "available through the `skill` tool. Do not use names from earlier skill catalogs.\n"
           "A user may still invoke a skill directly; its <skill_content> block then appears in "
           "this conversation. Follow it, and do not call the `skill` tool for it.\n"
           "</system-reminder>";
  }
  std::string out = "<system-reminder>\n";
  out += replacement ? "The available skill catalog changed. This complete catalog replaces "
                       "every earlier available-skills list in this session:"
                     : "A skill is a reusable set of task-specific instructions. The following "
                       "skills are available in this session:";
  out += "\n\n<available_skills>\n";
  for (const SkillCatalogEntry& e : entries) {
    out += "- `" + e.name + "`";
    // Without a description the line is just the name in backquotes, with no trailing colon.
    if (!e.description.empty()) out += ": " + e.description;
    out += "\n";
  }
  out += "</available_skills>\n\n";
  out += replacement
             ? "Use only names in this replacement catalog. If the user names a listed skill, or "
               "the task clearly matches its description, call the `skill` tool with the exact "
               "name before acting."
             : "If the user names a skill, or the task clearly matches a skill's description, "
               "call the `skill` tool with the exact skill name before taking task actions. Load "
               "all applicable skills, then follow their full instructions. This catalog "
               "contains summaries only; do not infer or follow a skill's instructions until it "
               "has been loaded.";
  out +=
      "\nA user may also invoke a skill directly; its <skill_content> block then appears in this "
      "conversation. Follow it, and do not call the `skill` tool again for that skill.\n"
      "</system-reminder>";
  return out;
}

// No value means that no catalogue is visible; an empty vector means that the visible one lists
// nothing. Callers need the difference to choose `replacement`.
std::optional<std::vector<SkillCatalogEntry>> retained_skill_catalog_entries(
    const derive::IndexedRecords& records) {
  std::optional<std::vector<SkillCatalogEntry>> out;
  records.visit_visible_messages(records.index().messages_with_source<src::SkillCatalog>(),
                                 [&](const auto&, const protocol::Message& m) {
                                   // The index lookup yields only messages with this source, so
                                   // the pointer is not null.
                                   out = skill_catalog_of(m)->entries;
                                   return true;
                                 });
  return out;
}

// The entries travel in the source beside the text, so the reader gets them back without parsing
// the rendered list.
protocol::Message skill_catalog_message(std::string text, std::vector<SkillCatalogEntry> entries) {
  return user_message(std::move(text), {src::SkillCatalog{std::move(entries)}});
}

std::string render_runtime_context_snapshot(const AssembledPrompt& prompt) {
  std::string joined;
  // A flag rather than a test of `joined`, since a first section with empty text must still be
  // followed by a separator.
  bool first = true;
  for (const auto& [id, text] : render_context_sections(prompt)) {
    if (!first) joined += "\n\n";
    joined += text;
    first = false;
  }
  // Returns before the header is added; otherwise the result would never be empty and callers
  // could not tell that there is nothing to inject.
  if (joined.empty()) return joined;
  return "Current runtime context. This snapshot supersedes earlier runtime-context "
         "snapshots.\n\n" +
         joined;
}

// Returns the full text, header included, so that it can be compared directly with a fresh
// render_runtime_context_snapshot.
std::optional<std::string> retained_runtime_context_text(const derive::IndexedRecords& records) {
  std::optional<std::string> out;
  records.visit_visible_messages(records.index().messages_with_source<src::RuntimeContext>(),
                                 [&](const auto&, const protocol::Message& m) {
                                   out = m.text();
                                   return true;
                                 });
  return out;
}

// Walks from the newest record to the oldest, so the first value met for a field is the current
// one and later matches must not overwrite it.
RetainedContext retained_context(derive::Records records) {
  RetainedContext out;
  bool have_skills = false;
  internal::visit_visible_backwards(
      records, internal::hidden_index(records), [&](const auto& e, const protocol::Message& m) {
        if (is_exchange(m)) {
          if (!out.time.last_message_ms) out.time.last_message_ms = entry_ms(e);
          // Tested inside the role check, as time_context_baselines does, so that both give the
          // same answer.
          if (!out.time.last_time_context_ms && is_time_context(m)) {
            out.time.last_time_context_ms = entry_ms(e);
          }
        }
        if (!out.runtime_text && is_runtime_context(m)) out.runtime_text = m.text();
        if (!have_skills) {
          if (const auto* cat = skill_catalog_of(m)) {
            out.skill_entries = cat->entries;
            have_skills = true;
          }
        }
        // Called for every visible message, unlike the fields above, which settle at their first
        // match; older messages can still add instruction changes.
        internal::take_older_instruction_changes(m, out.instructions);
        // Keeps the walk going to the oldest record even when the other fields are filled, because
        // of the instruction changes.
        return false;
      });
  return out;
}

protocol::Message runtime_context_snapshot_message(std::string text) {
  return user_message(std::move(text), {src::RuntimeContext{"snapshot", "snapshot"}});
}

}  // namespace brelm::prompt
