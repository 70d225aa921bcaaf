// Session summaries and jobs: canonical JSON round-trips byte for byte,
// defaults are left out, and each required field is named when missing.
#include "protocol/web_api.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "serde/serde.h"

namespace brelm::protocol {
namespace {

template <class T>
std::string run(std::string_view text) {
  auto v = json::Value::parse(text);
  if (!v) return "parse: " + v.error().to_string();
  auto r = serde::from_value<T>(*v);
  return r ? serde::to_json(*r) : r.error().message;
}

TEST(SessionSummaries, Table) {
  struct Case {
    std::string_view json;
    std::string_view want;  // empty: the input itself
  };
  const Case kCases[] = {
      {R"({"session_id":"s","created_at":-5,"seq":0,"running":false,"blank":true})", ""},
      {R"({"session_id":"s","title":"t","created_at":1,"updated_at":2,"seq":3,"agent_preset":"a",)"
       R"("running":true,"blank":false,"parent_session_id":"p","cwd":"/w","sandbox_mode":"workspace-write",)"
       R"("approval_policy":"never","client_kind":"tui","origin":"fork","continuable":true,"plan_mode":true,)"
       R"("last_turn_end":"completed","jobs":[{"job_id":"j","session_id":"s","status":"cancelled",)"
       R"("label":"l","kind":"bash"},{"job_id":"k","session_id":"s","status":"queued"}]})",
       ""},
      // false flags and an empty job list are left out; unknown keys skipped
      {R"({"jobs":[],"plan_mode":false,"continuable":false,"future":{},"blank":false,"running":false,)"
       R"("seq":1,"created_at":1,"session_id":"s","title":null})",
       R"({"session_id":"s","created_at":1,"seq":1,"running":false,"blank":false})"},
      {R"({"created_at":1,"seq":1,"running":false,"blank":false})", "missing field `session_id`"},
      {R"({"session_id":"s","seq":1,"running":false,"blank":false})", "missing field `created_at`"},
      {R"({"session_id":"s","created_at":1,"running":false,"blank":false})", "missing field `seq`"},
      {R"({"session_id":"s","created_at":1,"seq":1,"blank":false})", "missing field `running`"},
      {R"({"session_id":"s","created_at":1,"seq":1,"running":false})", "missing field `blank`"},
      {R"({"session_id":"s","created_at":1,"seq":1,"running":false,"blank":false,"origin":"clone"})",
       "unknown variant `clone`, expected one of `subagent`, `fork`, `fresh`"},
      {R"({"session_id":"s","created_at":1,"seq":1,"running":false,"blank":false,"jobs":[{"job_id":"j","session_id":"s"}]})",
       "missing field `status`"},
      {R"({"session_id":"s","created_at":1,"seq":1,"running":false,"blank":false,"jobs":[{"job_id":"j","status":"queued"}]})",
       "missing field `session_id`"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(run<SessionSummary>(c.json), c.want.empty() ? c.json : c.want) << c.json;
  }
  EXPECT_EQ(run<SessionJob>(R"({"session_id":"s","status":"running"})"), "missing field `job_id`");
  EXPECT_EQ(run<SessionJob>(R"({"job_id":"j","session_id":"s","status":"Running"})"),
            "unknown variant `Running`, expected one of `queued`, `running`, `completed`, "
            "`failed`, `cancelled`");
}

}  // namespace
}  // namespace brelm::protocol
