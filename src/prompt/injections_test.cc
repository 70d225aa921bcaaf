// Time context, skill catalogue and runtime-context snapshot: texts, and
// what the log still shows the model of earlier injections.
#include <gtest/gtest.h>

#include "base/time_format.h"
#include "derive/test_log.h"
#include "prompt/injections.h"

namespace brelm::prompt {
namespace {

using derive::test::LogBuilder;
using derive::test::summary;
using derive::test::user;
namespace sl = session_log;

// The optional is dereferenced without a check, so each literal passed here must be valid RFC
// 3339.
base::WallTime at(std::string_view rfc3339) { return *base::parse_rfc3339(rfc3339); }

// Every expected text is compared whole or by its exact ending, because the model reads these
// sentences as they stand.
TEST(TimeContext, Text) {
  const base::WallTime noon = at("2026-01-15T12:00:00Z");
  const int64_t noon_ms = base::unix_millis(noon);
  // Without an earlier time the elapsed line says "unavailable" instead of showing a zero. The UTC
  // noon is shown as 13:00 because Berlin is at +01:00 in January.
  EXPECT_EQ(render_time_context(noon, 3, 1, std::nullopt, "Europe/Berlin"),
            "Time sampled while preparing turn 3, step 1: "
            "2026-01-15T13:00:00+01:00[Europe/Berlin]\n"
            "Client time zone for this request: Europe/Berlin. Interpret otherwise-unqualified "
            "dates and times in this zone.\n"
            "Elapsed since the preceding model-visible message: unavailable.");
  // 90,061,000 ms is 86,400 + 3,600 + 60 + 1 seconds, hence 1d 1h 1m 1s. An unknown zone name is
  // quoted back and the time falls back to UTC. From step 2 on, the last line measures from the
  // preceding step context.
  EXPECT_EQ(render_time_context(noon, 3, 2, noon_ms - 90'061'000, "Mars/Olympus"),
            "Time sampled while preparing turn 3, step 2: 2026-01-15T12:00:00+00:00[UTC]\n"
            "Client time zone for this request: unavailable (invalid zone \"Mars/Olympus\" "
            "provided). Ask the user to clarify otherwise-unqualified dates and times.\n"
            "Elapsed since the preceding step context: 1d 1h 1m 1s.");
  // A zone that was not sent reads differently from one that was sent but is invalid: no name is
  // quoted. An earlier time equal to now is a real measurement, so it gives "0s".
  EXPECT_EQ(render_time_context(noon, 1, 1, noon_ms, std::nullopt),
            "Time sampled while preparing turn 1, step 1: 2026-01-15T12:00:00+00:00[UTC]\n"
            "Client time zone for this request: unavailable. Ask the user to clarify "
            "otherwise-unqualified dates and times.\n"
            "Elapsed since the preceding model-visible message: 0s.");

  // Summer time, and the night the clocks go back: the same UTC hour
  // apart gives offsets +02:00 and then +01:00.
  EXPECT_TRUE(render_time_context(at("2026-10-25T00:30:00Z"), 1, 1, {}, "Europe/Berlin")
                  .find("2026-10-25T02:30:00+02:00[Europe/Berlin]") != std::string::npos);
  EXPECT_TRUE(render_time_context(at("2026-10-25T01:30:00Z"), 1, 1, {}, "Europe/Berlin")
                  .find("2026-10-25T02:30:00+01:00[Europe/Berlin]") != std::string::npos);

  struct Case {
    int64_t elapsed_ms;
    std::string_view text;
  };
  // Milliseconds are cut off, not rounded: 999 gives 0s and 90,061,999 still ends in 1s. A
  // negative span, as after a clock set back, counts as 0s. Zero units are left out except the
  // seconds, so a full hour is "1h 0s" and not "1h 0m 0s".
  const Case elapsed[] = {{0, "0s"},           {999, "0s"},       {-5000, "0s"},
                          {3'600'000, "1h 0s"}, {61'000, "1m 1s"}, {86'400'000, "1d 0s"},
                          {90'061'999, "1d 1h 1m 1s"}};
  for (const Case& c : elapsed) {
    std::string text = render_time_context(noon, 1, 2, noon_ms - c.elapsed_ms, std::nullopt);
    EXPECT_TRUE(text.ends_with("step context: " + std::string(c.text) + ".")) << text;
  }
}

TEST(TimeContext, BaselinesFromVisibleMessages) {
  LogBuilder log;
  log.add(user("first"), 1000);
  // The id is kept because the compaction below names the range to hide by record ids. Ids run on
  // by one, so tc + 1 is the assistant's answer.
  const uint64_t tc = log.add(time_context_message("t"), 2000);
  log.add(protocol::Message::create(protocol::Role::kAssistant,
                                    {protocol::message::ContentBlock::text("a")}),
          3000);
  // The first value is the time of the newest time context, the second that of the newest visible
  // user or assistant message.
  EXPECT_EQ(time_context_baselines(log.records()), (TimeContextBaselines{2000, 3000}));

  // A compaction hiding the time context and the answer: the newest visible
  // user or assistant message is then the first one (the summary record is
  // no message record).
  log.add(summary(user("checkpoint"), tc, tc + 1), 4000);
  EXPECT_EQ(time_context_baselines(log.records()), (TimeContextBaselines{std::nullopt, 1000}));
  // An empty log gives the default value, with neither time set.
  EXPECT_EQ(time_context_baselines({}), TimeContextBaselines{});
}

TEST(SkillCatalog, Texts) {
  // The entry without a description checks that its line ends after the name, with no colon left
  // hanging.
  std::vector<SkillCatalogEntry> entries = {{"pdf", "Read PDF files"}, {"bare", ""}};
  EXPECT_EQ(render_skill_catalog_text(entries, false),
            "<system-reminder>\n"
            "A skill is a reusable set of task-specific instructions. The following skills are "
            "available in this session:\n\n"
            "<available_skills>\n- `pdf`: Read PDF files\n- `bare`\n</available_skills>\n\n"
            "If the user names a skill, or the task clearly matches a skill's description, call "
            "the `skill` tool with the exact skill name before taking task actions. Load all "
            "applicable skills, then follow their full instructions. This catalog contains "
            "summaries only; do not infer or follow a skill's instructions until it has been "
            "loaded.\n"
            "A user may also invoke a skill directly; its <skill_content> block then appears in "
            "this conversation. Follow it, and do not call the `skill` tool again for that "
            "skill.\n</system-reminder>");
  // An empty first catalogue still prints the list tags with nothing between them. The empty
  // changed catalogue further down drops the list and says in words that no skill is available.
  EXPECT_TRUE(render_skill_catalog_text({}, false).find("<available_skills>\n</available_skills>") !=
              std::string::npos);
  EXPECT_TRUE(render_skill_catalog_text(entries, true)
                  .starts_with("<system-reminder>\nThe available skill catalog changed. This "
                               "complete catalog replaces"));
  EXPECT_EQ(render_skill_catalog_text({}, true),
            "<system-reminder>\nThe available skill catalog changed. No skills are currently "
            "available through the `skill` tool. Do not use names from earlier skill catalogs.\n"
            "A user may still invoke a skill directly; its <skill_content> block then appears in "
            "this conversation. Follow it, and do not call the `skill` tool for it.\n"
            "</system-reminder>");
}

TEST(Retained, NewestVisibleSkillCatalogAndSnapshot) {
  LogBuilder log;
  // An empty log gives nullopt, which differs from a catalogue message that lists no skills.
  EXPECT_EQ(retained_skill_catalog_entries(log.records()), std::nullopt);
  EXPECT_EQ(retained_runtime_context_text(log.records()), std::nullopt);
  log.add(skill_catalog_message("old", {{"a", "A"}}));
  log.add(runtime_context_snapshot_message("snap 1"));
  // The two ids bound the range that the summary hides later, both ends included. The older pair
  // stays outside it.
  const uint64_t hidden_from = log.add(skill_catalog_message("new", {{"b", "B"}}));
  const uint64_t hidden_to = log.add(runtime_context_snapshot_message("snap 2"));
  log.add(user("other kinds are passed over"));
  // The entries come from the newest catalogue message alone; {"a", "A"} of the older one is not
  // merged in.
  EXPECT_EQ(retained_skill_catalog_entries(log.records()),
            (std::vector<SkillCatalogEntry>{{"b", "B"}}));
  EXPECT_EQ(retained_runtime_context_text(log.records()), "snap 2");

  // Once the newer pair is hidden, the reads have to fall back to the older pair, since that is
  // what the model still sees.
  log.add(summary(user("checkpoint"), hidden_from, hidden_to));
  EXPECT_EQ(retained_skill_catalog_entries(log.records()),
            (std::vector<SkillCatalogEntry>{{"a", "A"}}));
  EXPECT_EQ(retained_runtime_context_text(log.records()), "snap 1");

  // A rewind back before everything: nothing is retained any more.
  log.add(sl::Rewind{0});
  EXPECT_EQ(retained_skill_catalog_entries(log.records()), std::nullopt);

  auto m = runtime_context_snapshot_message("x");
  EXPECT_EQ(m.role, protocol::Role::kUser);
  // The message gets a random (version 4) UUID as its id.
  EXPECT_EQ(m.id.version(), 4);
  EXPECT_EQ(m.source, (protocol::source::MessageSource{
                          protocol::source::RuntimeContext{"snapshot", "snapshot"}}));
}

TEST(Retained, OnePassAgreesWithTheSingleReads) {
  namespace ps = protocol::source;
  // Makes an ordinary user message carry instruction changes in its source. The reads take the
  // changes from there, so the text plays no part.
  auto instructions = [](std::vector<ps::InstructionChange> changes) {
    auto m = user("instructions");
    m.source = ps::MessageSource{ps::AgentInstructions{std::move(changes), false, std::nullopt}};
    return m;
  };
  using A = ps::InstructionAction;
  LogBuilder log;
  log.add(instructions({{A::kSet, "a", "a", "1"}, {A::kSet, "b", "b", "1"}}));
  log.add(time_context_message("t1"));
  log.add(skill_catalog_message("s", {{"x", ""}}));
  // First record of the range compacted later. It changes scope a twice in one message, which
  // hides both changes together.
  const uint64_t from = log.add(instructions({{A::kReplace, "a", "a", "2"}, {A::kSet, "a", "a", "3"}}));
  log.add(runtime_context_snapshot_message("r1"));
  const uint64_t to = log.add(time_context_message("t2"));
  // Stands after the hidden range, so the removal of b and the new c hold in both passes of the
  // loop.
  log.add(instructions({{A::kRemove, "b", "b", std::nullopt}, {A::kSet, "c", "c", "1"}}));
  log.add(protocol::Message::create(protocol::Role::kTool, {}));
  // The order matters: the summary stays in the log once added, so the uncompacted state has to be
  // checked first.
  for (bool compacted : {false, true}) {
    if (compacted) log.add(summary(user("checkpoint"), from, to));
    const auto& r = log.records();
    RetainedContext all = retained_context(r);
    EXPECT_EQ(all.runtime_text, retained_runtime_context_text(r));
    EXPECT_EQ(all.skill_entries, retained_skill_catalog_entries(r));
    EXPECT_EQ(all.time, time_context_baselines(r));
    EXPECT_EQ(all.instructions, visible_instruction_changes(r));
  }
  // The newest change per scope wins, also within one message.
  auto visible = visible_instruction_changes(log.records());
  EXPECT_EQ(visible.at("a").digest, "1");  // the later ones are compacted away
  // The same two changes again, now after the compaction and therefore visible. The later entry in
  // the list wins, giving digest 3.
  log.add(instructions({{A::kReplace, "a", "a", "2"}, {A::kSet, "a", "a", "3"}}));
  visible = visible_instruction_changes(log.records());
  EXPECT_EQ(visible.at("a").digest, "3");
  // A removed scope stays in the map as a kRemove entry, which is why a, b and c still count as
  // three.
  EXPECT_EQ(visible.at("b").action, A::kRemove);
  EXPECT_EQ(visible.size(), 3u);
}

// The single reads look things up in the index the store keeps as records
// arrive; after every record of a log with every kind of context, hidden
// in every way, they give what the one pass over all records gives.
TEST(Retained, IndexedReadsAgreeWithTheFullPassAfterEveryRecord) {
  derive::test::for_each_indexed_prefix(derive::test::varied_log(), [](const derive::Records& r,
                                                                      const derive::IndexedRecords& indexed) {
    // The full pass gets the plain records and the reads get the indexed form of the same prefix,
    // so both sides answer for the same log.
    const RetainedContext want = retained_context(r);
    EXPECT_EQ(retained_runtime_context_text(indexed), want.runtime_text);
    EXPECT_EQ(retained_skill_catalog_entries(indexed), want.skill_entries);
    EXPECT_EQ(time_context_baselines(indexed), want.time);
    EXPECT_EQ(visible_instruction_changes(indexed), want.instructions);
  });
}

TEST(RuntimeSnapshot, JoinsRenderedContexts) {
  AssembledPrompt a;
  // One context with text, one empty and one with a variable. The empty one must leave no extra
  // blank lines, and {{model}} must be replaced by its value m.
  a.contexts = {{"c1", "one"}, {"c2", ""}, {"c3", "two {{model}}"}};
  a.variables = {{"model", "m"}};
  EXPECT_EQ(render_runtime_context_snapshot(a),
            "Current runtime context. This snapshot supersedes earlier runtime-context "
            "snapshots.\n\none\n\ntwo m");
  // With no contexts the heading is left out too, so the result is an empty string. The same holds
  // below when the one context there is has no text.
  EXPECT_EQ(render_runtime_context_snapshot(AssembledPrompt{}), "");
  a.contexts = {{"c2", ""}};
  EXPECT_EQ(render_runtime_context_snapshot(a), "");
}

}  // namespace
}  // namespace brelm::prompt
