// Web-API records (session summaries and jobs, small results, request
// members, stream frames, result members): canonical JSON round-trips byte
// for byte, defaults are left out, unknown keys are ignored (except by the
// stream frames), and each required field is named when missing.
#include "protocol/web_api.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <string_view>

#include "json/writer.h"
#include "protocol/ready_signal.h"
#include "protocol/records.h"
#include "protocol/records_testing.h"

namespace brelm::protocol {
namespace {

// reread reads the text as the record and writes it back, giving the new text or, when reading
// fails, the error message. One string comparison therefore covers accepted and refused input
// alike.
TEST(SessionSummaries, Table) {
  struct Case {
    std::string_view json;
    std::string_view want;  // empty: the input itself
  };
  // The five members of the first row are the required ones, and the missing-field rows each drop
  // one of them. Keys come out in the order of the record's Describe fields, which differs from
  // the struct in one place: awaiting_approval is written before plan_mode, so a row that sets
  // both has to list them that way. A null title reads as absent and is not written back. Errors
  // inside a job surface unchanged, without the name of the list they came from.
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
  // An empty want stands for the input, so a row cannot express that empty output is expected. The
  // streamed JSON identifies the failing row, since all of them share this one assertion.
  for (const Case& c : kCases) {
    EXPECT_EQ(reread<SessionSummary>(c.json), c.want.empty() ? c.json : c.want) << c.json;
  }
  // Jobs are also read on their own, since the table above never leaves out job_id.
  EXPECT_EQ(reread<SessionJob>(R"({"session_id":"s","status":"running"})"), "missing field `job_id`");
  // Variant words match by exact case, so "Running" is as unknown as any other word. With three or
  // more choices the message says "expected one of" and lists them in declared order.
  EXPECT_EQ(reread<SessionJob>(R"({"job_id":"j","session_id":"s","status":"Running"})"),
            "unknown variant `Running`, expected one of `queued`, `running`, `completed`, "
            "`failed`, `cancelled`");
}

// As a JSON value (the form results travel in) keys come out sorted.
TEST(SessionSummaries, ListPagesAsValues) {
  // record_value goes through json::Value, whose objects keep their keys ascending. The same
  // record written by write_record would follow its declared order instead.
  auto text = [](const auto& v) { return json::to_string(record_value(v)); };
  SessionListPage page;
  // An empty page still carries items as an empty list, unlike the jobs of a summary, which vanish
  // when empty. The unset next_cursor leaves no key at all.
  EXPECT_EQ(text(page), R"({"has_more":false,"items":[]})");
  SessionSummary s;
  s.session_id = "s1";
  s.created_at = 5;
  // The page takes a copy, so the later changes to s do not reach the page.
  page.items.push_back(s);
  page.has_more = true;
  page.next_cursor = "c";
  // seq was never set and still appears as 0: being zero or false does not hide a member unless
  // its field is marked write_if_true or write_if_non_empty.
  EXPECT_EQ(text(page),
            R"({"has_more":true,"items":[{"blank":false,"created_at":5,"running":false,"seq":0,"session_id":"s1"}],"next_cursor":"c"})");
  // Continues with the same s, so session_id stays "s1" and the flags stay false. The summary is
  // now turned into a value by itself, without a page around it.
  s.created_at = -1;
  s.updated_at = 9;
  s.agent_preset = "a";
  s.approval_policy = ApprovalPolicy::kAsk;
  // The initialisers follow the declared order of SessionJob: job id, owning session, status,
  // label, kind. The two nullopt members leave no keys.
  s.jobs.push_back(SessionJob{"j1", "s1", SessionJobStatus::kRunning, std::nullopt, std::nullopt});
  EXPECT_EQ(text(s),
            R"({"agent_preset":"a","approval_policy":"ask","blank":false,"created_at":-1,)"
            R"("jobs":[{"job_id":"j1","session_id":"s1","status":"running"}],"running":false,)"
            R"("seq":0,"session_id":"s1","updated_at":9})");
}

TEST(SmallResults, Table) {
  struct Case {
    // Must agree with the switch in read below. A number without a case of its own falls to the
    // default and is read as a credential record.
    int type;  // 0 attachment, 1 skill, 2 file reference, 3 browse entry, 4 credential record
    std::string_view json;
    std::string_view want;  // empty: the input itself
  };
  // The record type is a template argument and has to be known at compile time, so the table holds
  // a number and this switch turns it into the type.
  auto read = [](int type, std::string_view json) -> std::string {
    switch (type) {
      case 0: return reread<Attachment>(json);
      case 1: return reread<SkillEntry>(json);
      case 2: return reread<FileReferenceCandidate>(json);
      case 3: return reread<WorkspaceBrowseEntry>(json);
      default: return reread<CredentialsListRecordsEntry>(json);
    }
  };
  // The two kind members differ: a file reference accepts just "directory" and "file", so "link"
  // fails, while a credential record's kind is free text. A size of 0 is written, but a missing
  // size is an error, not a default of 0.
  const Case kCases[] = {
      {0, R"({"id":"a","media_type":"image/png","name":"x.png","size":3})", ""},
      {0, R"({"id":"a","media_type":"m","size":0})", ""},
      {0, R"({"id":"a","media_type":"m"})", "missing field `size`"},
      {1, R"({"path":"/s/SKILL.md","name":"n","description":"d","when_to_use":"w","model_invocable":true})", ""},
      {1, R"({"name":"n","model_invocable":false})", ""},
      {1, R"({"name":"n"})", "missing field `model_invocable`"},
      {2, R"({"path":"src","kind":"directory","name":"src","score":0.5})", ""},
      {2, R"({"path":"a.c","kind":"file"})", ""},
      {2, R"({"path":"a.c","kind":"link"})", "unknown variant `link`, expected `directory` or `file`"},
      {3, R"({"path":"/w/a","name":"a"})", ""},
      {3, R"({"path":"/w/a"})", "missing field `name`"},
      {4, R"({"scope":"provider","id":"p","kind":"oauth"})", ""},
      {4, R"({"scope":"provider","kind":"oauth"})", "missing field `id`"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(read(c.type, c.json), c.want.empty() ? c.json : c.want) << c.json;
  }
  // Built in code because JSON text has no way to spell NaN. The score is present, so its key is
  // written with null instead of being left out. The check goes one way: NaN is unequal to itself,
  // so comparing the record with a copy read back could not succeed.
  FileReferenceCandidate nan{"p", FileReferenceKind::kFile, std::nullopt,
                             std::numeric_limits<double>::quiet_NaN()};
  EXPECT_EQ(write_record(nan), R"({"path":"p","kind":"file","score":null})");
}

TEST(RequestMembers, Table) {
  struct Case {
    // As in the table above, the last type is the switch's default, so a mistyped number would be
    // read as a cancel frame.
    int type;  // 0 decision, 1 queue action, 2 address, 3 delivery, 4 open, 5 cancel
    std::string_view json;
    std::string_view want;  // empty: the input itself
  };
  auto read = [](int type, std::string_view json) -> std::string {
    switch (type) {
      case 0: return reread<ApproveDecision>(json);
      case 1: return reread<QueueAction>(json);
      case 2: return reread<SessionAddress>(json);
      case 3: return reread<PromptDelivery>(json);
      case 4: return reread<StreamOpen>(json);
      default: return reread<StreamCancel>(json);
    }
  };
  // An untagged union reports this one message whatever made its variants fail, so a null reason,
  // an empty object and a wrong type look the same.
  static constexpr std::string_view kNoMatch =
      "data did not match any variant of untagged enum ApproveDecision";
  // The text "deny" is a plain decision, not the object form, and ["deny","x"] fails because
  // ApproveDeny turns its array form off. In a tagged array the elements after the tag fill the
  // variant's fields: ["edit",[]] gives an empty content, while ["steer",1] leaves 1 element where
  // 0 are allowed. The map form is looser, and remove drops a stray content key. Missing args are
  // written as null, since that member is not optional, but a null stream_id disappears. Keys
  // inside args come back sorted, while the frame's own keep their declared order.
  const Case kCases[] = {
      {0, R"("allow")", ""},
      {0, R"("deny")", ""},
      {0, R"("")", ""},
      {0, R"({"deny":"no","why":1})", R"({"deny":"no"})"},
      {0, R"({"deny":null})", kNoMatch},
      {0, R"({})", kNoMatch},
      {0, R"(["deny","x"])", kNoMatch},
      {0, "true", kNoMatch},
      {0, "null", kNoMatch},
      {1, R"({"kind":"edit","content":[{"type":"text","text":"a"}]})", ""},
      {1, R"({"kind":"remove","content":[]})", R"({"kind":"remove"})"},
      {1, R"(["edit",[]])", R"({"kind":"edit","content":[]})"},
      {1, R"(["steer",1])", "invalid length 1, expected 0 elements in sequence"},
      {1, R"({"kind":"Remove"})", "unknown variant `Remove`, expected one of `edit`, `remove`, `steer`, `send`"},
      {1, R"({"kind":"edit"})", "missing field `content`"},
      {1, R"({"kind":"edit","content":"a"})", R"(invalid type: string "a", expected a sequence)"},
      {1, R"({"content":[]})", "missing field `kind`"},
      {1, "5", "invalid type: integer `5`, expected internally tagged enum QueueAction"},
      {2, R"({"kind":"session","session_id":"s","x":1})", R"({"kind":"session","session_id":"s"})"},
      {2, R"({"kind":"workspace"})", "unknown variant `workspace`, expected `session`"},
      {2, R"({"kind":"session"})", "missing field `session_id`"},
      {3, R"("queue")", ""},
      {3, R"({"steer":null})", R"("steer")"},
      {3, R"({"queue":1})", "invalid type: integer `1`, expected unit"},
      {3, R"({})", "invalid value: map, expected map with a single key"},
      {3, "1", "invalid type: integer `1`, expected string or map"},
      {4, R"({"endpoint":"session/follow","args":{"b":[1],"a":null},"stream_id":7})",
       R"({"endpoint":"session/follow","args":{"a":null,"b":[1]},"stream_id":7})"},
      // no arguments and no id: a stream whose frames carry no id
      {4, R"({"endpoint":"e","stream_id":null})", R"({"endpoint":"e","args":null})"},
      {4, R"({"endpoint":"e","args":1,"stream_id":7,"extra":1})",
       "unknown field `extra`, expected one of `endpoint`, `args`, `stream_id`"},
      {4, R"({"endpoint":"e","stream_id":"7"})", R"(invalid type: string "7", expected u64)"},
      {4, R"({"endpoint":"e","stream_id":-1})", "invalid value: integer `-1`, expected u64"},
      {4, R"({"args":{}})", "missing field `endpoint`"},
      {4, R"(["e",{},3])", R"({"endpoint":"e","args":{},"stream_id":3})"},
      {5, R"({"stream_id":7})", ""},
      {5, R"({"stream_id":7,"id":1})", "unknown field `id`, expected `stream_id`"},
      {5, R"({})", "missing field `stream_id`"},
      {5, R"([5])", R"({"stream_id":5})"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(read(c.type, c.json), c.want.empty() ? c.json : c.want) << c.json;
  }
}

// The member writers of result objects and control frames.
TEST(ResultMembers, SummariesJobsProjections) {
  json::Object page;
  // The writer adds just the items key to an object the caller owns; has_more is put in separately
  // by the next statement. An empty list still produces the key.
  write_session_summary_items(page, {});
  page.insert_or_assign("has_more", json::Value(false));
  EXPECT_EQ(json::to_string(json::Value(page)), R"({"has_more":false,"items":[]})");

  SessionSummary s;
  s.session_id = "s1";
  // Time stamps are signed, and the minus sign has to survive the conversion to a JSON value.
  s.created_at = -86400000;  // before 1970
  s.parent_session_id = "p";
  s.continuable = true;
  json::Object out;
  // The same summary twice gives two equal entries: nothing is merged by session_id. Of the three
  // flags written when true, continuable alone is set, so plan_mode and awaiting_approval do not
  // appear.
  write_session_summary_items(out, {s, s});
  EXPECT_EQ(json::to_string(json::Value(out)),
            R"({"items":[{"blank":false,"continuable":true,"created_at":-86400000,"parent_session_id":"p",)"
            R"("running":false,"seq":0,"session_id":"s1"},{"blank":false,"continuable":true,)"
            R"("created_at":-86400000,"parent_session_id":"p","running":false,"seq":0,"session_id":"s1"}]})");

  json::Object frame;
  // Here an empty list is written as [], whereas a summary leaves its empty jobs out.
  write_jobs_field(frame, {});
  EXPECT_EQ(json::to_string(json::Value(frame)), R"({"jobs":[]})");
  // Writing into the same frame again replaces the earlier list instead of adding to it.
  write_jobs_field(frame, {SessionJob{"j", "s", SessionJobStatus::kFailed, "l", "bash"}});
  EXPECT_EQ(json::to_string(json::Value(frame)),
            R"({"jobs":[{"job_id":"j","kind":"bash","label":"l","session_id":"s","status":"failed"}]})");

  SessionProjectionBaseline b;
  json::Object control;
  // The word projections appears at two levels: the outer key holds the whole baseline, the inner
  // one the map from name to value. The untouched baseline gives an empty object there, not null,
  // because the member starts as one.
  write_projections_field(control, b);
  EXPECT_EQ(json::to_string(json::Value(control)), R"({"projections":{"cursor":0,"projections":{}}})");
  b.cursor = 42;
  b.projections = *json::Value::parse(R"({"todo":[1],"contextPressure":0.5})");
  write_projections_field(control, b);
  EXPECT_EQ(json::to_string(json::Value(control)),
            R"({"projections":{"cursor":42,"projections":{"contextPressure":0.5,"todo":[1]}}})");
}

TEST(ResultMembers, ProjectionBaselineRecord) {
  // Each pair is the input and the expected text, with an empty second entry meaning the input
  // itself. Projections must be an object, so [] is refused, but a null nested deeper is kept. As
  // a record the baseline writes projections before cursor, the reverse of the sorted form in the
  // test above.
  const std::string_view kCases[][2] = {
      {R"({"projections":{"a":{"b":null}},"cursor":3})", ""},
      {R"({"projections":{},"cursor":0,"x":1})", R"({"projections":{},"cursor":0})"},
      {R"({"projections":[],"cursor":0})", "invalid type: sequence, expected a map"},
      {R"({"projections":{}})", "missing field `cursor`"},
      {R"({"cursor":1})", "missing field `projections`"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(reread<SessionProjectionBaseline>(c[0]), c[1].empty() ? c[0] : c[1]) << c[0];
  }
}

// The spawner reads this line byte for byte: keys in this order, compact.
TEST(ReadyLine, KeysInOrderAndEveryKeyRequired) {
  const std::string line =
      R"({"event":"ready","host":"127.0.0.1","pid":4242,"port":8080,"token":"",)"
      R"("url":"http://127.0.0.1:8080","version":"0.3.0"})";
  // Nothing here sets event, so the "ready" in the line comes from the record itself.
  ReadySignal ready;
  ready.host = "127.0.0.1";
  ready.pid = 4242;
  ready.port = 8080;
  ready.url = "http://127.0.0.1:8080";
  ready.version = "0.3.0";
  EXPECT_EQ(write_record(ready), line);
  auto back = parse_record_text<ReadySignal>(line);
  // ASSERT rather than EXPECT, because the next statement dereferences the result and must not run
  // after a failed parse.
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, ready);
  auto without_port = parse_record_text<ReadySignal>(
      R"({"event":"ready","host":"::1","pid":1,"token":"t","url":"u","version":"v"})");
  // Also fatal on purpose: error() is meaningful just when parsing failed.
  ASSERT_FALSE(without_port.ok());
  // Looks for the key's name and not the full message, so the wording around it may change without
  // breaking this test.
  EXPECT_NE(without_port.error().display().find("port"), std::string::npos);
}

}  // namespace
}  // namespace brelm::protocol
