// Whole derivations of fixture logs against golden files.
//
// Each testdata/<name>.jsonl is a session log; testdata/<name>.golden.json
// holds what is derived from it: the model's messages, those of the
// completed turns, the projections, the jobs and the hidden seq ranges.
// Messages the derivation makes get fresh random ids; they are checked
// here and written as the nil UUID. Run with BRELM_UPDATE_GOLDEN=1 to
// rewrite the golden files after an intended change, then review the diff.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/test_files.h"
#include "derive/jobs.h"
#include "derive/messages.h"
#include "derive/projections.h"
#include "json/writer.h"
#include "serde/serde.h"
#include "session_log/codec.h"
#include "brelm_test_paths.h"

namespace brelm::derive {
namespace {

namespace sl = session_log;

const std::string kTestdata = std::string(BRELM_SOURCE_DIR) + "/src/derive/testdata/";

std::vector<sl::LogEntry> read_log(const std::string& name) {
  std::vector<sl::LogEntry> out;
  std::istringstream in(base::test::read_file(kTestdata + name));
  for (std::string line; std::getline(in, line);) {
    auto e = sl::read_log_entry(line);
    EXPECT_TRUE(e) << line << "\n" << e.error().display();
    if (e) out.push_back(std::move(*e));
  }
  EXPECT_FALSE(out.empty()) << name;
  return out;
}

// The messages as JSON; a message whose id is not in the log must be one
// the derivation made: a fresh version-4 id, distinct from all others.
json::Value messages_json(const std::vector<protocol::Message>& messages,
                          const std::set<base::Uuid>& logged, std::set<base::Uuid>& made) {
  json::Array out;
  for (protocol::Message m : messages) {
    if (!logged.contains(m.id)) {
      EXPECT_EQ(m.id.version(), 4);
      EXPECT_TRUE(made.insert(m.id).second) << "id used twice";
      m.id = base::Uuid();
    }
    out.push_back(serde::to_value(m));
  }
  return out;
}

json::Value jobs_json(const std::vector<JobRecord>& jobs) {
  json::Array out;
  for (const JobRecord& j : jobs) {
    out.push_back(json::Object{
        {"job_id", j.job_id},
        {"kind", j.kind},
        {"label", j.label},
        {"status", serde::to_value(j.status)},
        {"started_at_ms", j.started_at_ms},
        {"finished_at_ms", j.finished_at_ms ? json::Value(*j.finished_at_ms) : json::Value()}});
  }
  return out;
}

json::Value ranges_json(const std::vector<SeqRange>& ranges) {
  json::Array out;
  for (const SeqRange& r : ranges) out.push_back(json::Array{r.first, r.last});
  return out;
}

class Golden : public ::testing::TestWithParam<const char*> {};

TEST_P(Golden, DerivationsMatch) {
  const std::string name = GetParam();
  const std::vector<sl::LogEntry> log = read_log(name + ".jsonl");
  std::set<base::Uuid> logged;
  for (const sl::LogEntry& e : log) {
    if (const auto* m = std::get_if<sl::Message>(&e.kind)) logged.insert(m->message.id);
    if (const auto* s = std::get_if<sl::CompactionSummary>(&e.kind)) logged.insert(s->summary.id);
  }
  std::set<base::Uuid> made;
  const json::Value got = json::Object{
      {"messages", messages_json(derive_messages(log), logged, made)},
      {"completed_turn_messages", messages_json(derive_completed_turn_messages(log), logged, made)},
      {"projections", json::Value(derive_projections(log))},
      {"jobs", jobs_json(derive_jobs(log))},
      {"hidden_ranges", ranges_json(surface_hidden_ranges(log))}};
  const std::string text = got.pretty() + "\n";

  const std::string golden_path = kTestdata + name + ".golden.json";
  if (std::getenv("BRELM_UPDATE_GOLDEN") != nullptr) base::test::write_file(golden_path, text);
  EXPECT_EQ(text, base::test::read_file(golden_path))
      << "set BRELM_UPDATE_GOLDEN=1 to rewrite " << golden_path;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Golden,
                         ::testing::Values("rewind_inside_compaction", "nested_compactions",
                                           "interrupted_turn", "code_cell_steps"));

}  // namespace
}  // namespace brelm::derive
