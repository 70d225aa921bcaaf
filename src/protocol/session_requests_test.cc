// Request records of the session methods: canonical arguments round-trip
// byte for byte, unknown keys are ignored, and each required field is
// named when missing.
#include "protocol/session_requests.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "serde/serde.h"

namespace brelm::protocol {
namespace {

// Drives one table of JSON texts through the request readers. This helper parses a text, reads it
// as T and returns either the record written out again or the error message, so good and bad
// inputs are both judged by a single string. The table stores its instantiations as std::function
// values, which lets one loop cover record types that share no base class.
template <class T>
std::string run(std::string_view text) {
  auto v = json::Value::parse(text);
  // The prefix keeps a typing mistake in a table entry from being taken for an error of the record
  // reader.
  if (!v) return "parse: " + v.error().to_string();
  auto r = serde::from_value<T>(*v);
  return r ? serde::to_json(*r) : r.error().message;
}

TEST(SessionRequests, Table) {
  struct Case {
    std::function<std::string(std::string_view)> read;
    std::string_view json;
    std::string_view want;  // empty: the input itself
  };
  // A text that must round-trip lists its keys in field-list order, because the writer uses that
  // order whatever the input had. In the cursor case the null and the unknown `x` both disappear,
  // leaving `{}`. Error cases hold the full message, so rewording one in the serde code fails
  // here.
  const Case kCases[] = {
      {run<SessionCreateRequest>, R"({})", ""},
      {run<SessionCreateRequest>,
       R"({"session_id":"s","cwd":"/w","agent_preset":"p","client_kind":"web","sandbox_mode":"read-only","approval_policy":"ask","plan_mode":true})",
       ""},
      {run<SessionCreateRequest>, R"({"sandbox_mode":"none"})",
       "unknown variant `none`, expected one of `read-only`, `workspace-write`, `danger-full-access`"},
      {run<SessionForkRequest>, R"({"session_id":"s","at_seq":4})", ""},
      {run<SessionForkRequest>, R"({"at_seq":4})", "missing field `session_id`"},
      {run<SessionListRequest>, R"({"cursor":null,"x":1})", R"({})"},
      {run<SessionPromptRequest>,
       R"({"session_id":"s","content":[{"type":"text","text":"hi"}],"mode":"steer","request_id":"r","client_time_zone":"UTC"})",
       ""},
      {run<SessionPromptRequest>, R"({"session_id":"s","content":[],"mode":"queue"})",
       "missing field `request_id`"},
      {run<SessionPromptRequest>, R"({"session_id":"s","content":{},"mode":"queue","request_id":"r"})",
       "invalid type: map, expected a sequence"},
      {run<SessionPromptRequest>, R"({"session_id":"s","content":[],"mode":"later","request_id":"r"})",
       "unknown variant `later`, expected `queue` or `steer`"},
      {run<SessionCancelRequest>, R"({"session_id":"s"})", ""},
      {run<BehaviorTraceRequest>, R"({})", "missing field `session_id`"},
      {run<SessionDeleteRequest>, R"(["s","t"])", "invalid length 2, expected fewer elements in array"},
      {run<SessionRenameRequest>, R"({"session_id":"s"})", "missing field `title`"},
      {run<SessionRewindRequest>, R"({"session_id":"s","at_seq":-1})",
       "invalid value: integer `-1`, expected u64"},
      {run<SessionSelectModelRequest>,
       R"({"session_id":"s","provider":"p","model":"m","reasoning_effort":"low","persist_default":false})", ""},
      {run<SessionSelectModelRequest>, R"({"session_id":"s","provider":"p"})", "missing field `model`"},
      {run<SessionUpdateQueueRequest>, R"({"session_id":"s","item_id":"i","action":{"kind":"steer"}})", ""},
      {run<SessionUpdateQueueRequest>, R"({"session_id":"s","item_id":"i"})", "missing field `action`"},
      {run<SessionUpdateConfigRequest>, R"({"session_id":"s","tool_mode":"code_only"})", ""},
      {run<ApproveArgs>, R"({"approval_id":"a","decision":{"deny":"no"}})", ""},
      {run<ApproveArgs>, R"({"approval_id":"a","decision":7})",
       "data did not match any variant of untagged enum ApproveDecision"},
      {run<AnswerQuestionArgs>, R"({"question_id":"q","answer":null})", ""},
      {run<AnswerQuestionArgs>, R"({"question_id":"q","answer":[1,{"b":-2.5}]})", ""},
      {run<AnswerQuestionArgs>, R"({"question_id":"q"})", "missing field `answer`"},
      {run<CancelQuestionArgs>, R"({"question_id":"q"})", ""},
      {run<SessionAttachmentRequest>, R"({"session_id":"s"})", "missing field `attachment_id`"},
  };
  for (const Case& c : kCases) {
    // An empty `want` demands both a successful read and identical output, since an error message
    // would not equal the input. The input is streamed so that a failure shows which row it came
    // from.
    EXPECT_EQ(c.read(c.json), c.want.empty() ? c.json : c.want) << c.json;
  }
}

}  // namespace
}  // namespace brelm::protocol
