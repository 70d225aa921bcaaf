// Request records of the web API and the RPC envelope: canonical JSON
// round-trips byte for byte, unknown keys are ignored, optional members may
// be missing or null, and the first missing required field is named.
#include <gtest/gtest.h>

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/clock.h"
#include "protocol/admin_requests.h"
#include "protocol/records.h"
#include "protocol/records_testing.h"
#include "protocol/session_requests.h"

namespace brelm::protocol {
namespace {

// One row of a request table. Success and failure are both plain text, so a row can expect either
// the canonical JSON or an error message without saying which.
struct Case {
  // Holds an instantiation of `reread`; the type-erased function lets one table mix request types.
  std::function<std::string(std::string_view)> read;
  std::string_view json;
  std::string_view want;  // empty: the input itself
};

// An empty `want` demands that the input come back byte for byte, so such a row must already be
// canonical: compact, members in declared order, no null optionals and no unknown keys.
void check(std::span<const Case> cases) {
  for (const Case& c : cases) {
    // A mismatch is reported with its JSON and the loop goes on, so one run shows every failing
    // row.
    EXPECT_EQ(c.read(c.json), c.want.empty() ? c.json : c.want) << c.json;
  }
}

// The envelope is read straight from text, so its errors carry a position, unlike those of the
// request tables below. A missing field is noticed at the closing bracket: `{"args":{}}` has 11
// characters, hence column 11. A duplicate is refused at the end of its key, column 31, before its
// value is read, and a wrong type at the value itself, the 7 in column 30.
TEST(RpcEnvelope, ReadFromTheBody) {
  // Uses `display()`, which includes line and column, where `reread` returns the bare message.
  auto text = [](std::string_view body) -> std::string {
    auto r = parse_record_text<RpcRequest>(body);
    return r ? write_record(*r) : r.error().display();
  };
  struct TextCase {
    std::string_view body;
    std::string_view want;  // empty: the body itself
  };
  // Null is treated differently by member: null or missing `args` is written as `"args":null`,
  // while a null `request_id` is left out. The second row checks that integers, a negative number
  // and a fraction keep their form through the untyped `args`.
  const TextCase kCases[] = {
      {R"({"endpoint":"session/list","args":{"cursor":null},"request_id":"r1"})", ""},
      {R"({"endpoint":"session/list","args":[1,-2,2.5,"s",true,null]})", ""},
      // no args is null args; a null request id is none; other keys ignored
      {R"({"endpoint":"workspace/list","request_id":null,"trace":{"x":1}})",
       R"({"endpoint":"workspace/list","args":null})"},
      {R"({"args":{}})", "missing field `endpoint` at line 1 column 11"},
      {R"({"endpoint":"e","args":1,"args":2})", "duplicate field `args` at line 1 column 31"},
      {R"({"endpoint":"e","request_id":7})",
       "invalid type: integer `7`, expected a string at line 1 column 30"},
      {R"({"endpoint":"e"} x)", "trailing characters at line 1 column 18"},
      // a positional envelope may stop after the method, never before it
      {R"(["e"])", R"({"endpoint":"e","args":null})"},
      {R"(["e",null])", R"({"endpoint":"e","args":null})"},
      {R"(["e",{},"r"])", R"({"endpoint":"e","args":{},"request_id":"r"})"},
      {"[]", "missing field `endpoint` at line 1 column 2"},
  };
  for (const TextCase& c : kCases) {
    // As in `check`, an empty `want` stands for the body itself.
    EXPECT_EQ(text(c.body), c.want.empty() ? c.body : c.want) << c.body;
  }
}

// The values go through `parse_record`, so messages have no position. They have no member path
// either, since `reread` returns the bare message: the unknown `video` inside `content` reads the
// same as a fault at the top. When several required members are missing, the first in declared
// order is named: with only `parent_session_id` given, that is `child_session_id`, although
// `mode`, `delivery` and others are missing too.
TEST(SessionRequests, Table) {
  // Presence and value are kept apart. `max_messages` 0 is written back as 0, and `"answer":null`
  // is a valid answer while a missing `answer` is an error. Number ranges are strict: 4294967296
  // is one more than a u32 holds, and -1 is no u64. A choice without data may also come as an
  // object, so `{"queue":null}` is accepted and written as "queue". In the positional follow
  // request the address is itself an array with its tag first, the null limit is dropped and the
  // false flag stays.
  const Case kCases[] = {
      {reread<SessionCreateRequest>, R"({})", ""},
      {reread<SessionCreateRequest>,
       R"({"session_id":"s","cwd":"/w","agent_preset":"p","client_kind":"web","sandbox_mode":"read-only","approval_policy":"ask","plan_mode":true})",
       ""},
      {reread<SessionCreateRequest>, R"({"sandbox_mode":"none"})",
       "unknown variant `none`, expected one of `read-only`, `workspace-write`, `danger-full-access`"},
      {reread<SessionForkRequest>, R"({"session_id":"s","at_seq":4})", ""},
      {reread<SessionForkRequest>, R"({"at_seq":4})", "missing field `session_id`"},
      {reread<SessionListRequest>, R"({"cursor":null,"x":1})", R"({})"},
      {reread<SessionListRequest>, R"({"cursor":"c"})", ""},
      {reread<SessionPromptRequest>,
       R"({"session_id":"s","content":[{"type":"text","text":"hi"}],"mode":"steer","request_id":"r","client_time_zone":"UTC"})",
       ""},
      {reread<SessionPromptRequest>, R"({"session_id":"s","content":[],"mode":"queue"})",
       "missing field `request_id`"},
      {reread<SessionPromptRequest>, R"({"session_id":"s","content":{},"mode":"queue","request_id":"r"})",
       "invalid type: map, expected a sequence"},
      {reread<SessionPromptRequest>,
       R"({"session_id":"s","content":[{"type":"text","text":"a"},{"type":"video"}],"mode":"queue","request_id":"r"})",
       "unknown variant `video`, expected one of `text`, `image`, `file`"},
      {reread<SessionPromptRequest>, R"({"session_id":"s","content":[],"mode":"later","request_id":"r"})",
       "unknown variant `later`, expected `queue` or `steer`"},
      {reread<SessionCancelRequest>, R"({"session_id":"s"})", ""},
      {reread<BehaviorTraceRequest>, R"({})", "missing field `session_id`"},
      {reread<SessionDeleteRequest>, R"(["s","t"])", "invalid length 2, expected fewer elements in array"},
      {reread<SessionRenameRequest>, R"({"session_id":"s"})", "missing field `title`"},
      {reread<SessionRewindRequest>, R"({"session_id":"s","at_seq":-1})",
       "invalid value: integer `-1`, expected u64"},
      {reread<SessionSelectModelRequest>,
       R"({"session_id":"s","provider":"p","model":"m","reasoning_effort":"low","persist_default":false})", ""},
      {reread<SessionSelectModelRequest>, R"({"session_id":"s","provider":"p"})", "missing field `model`"},
      {reread<SessionUpdateQueueRequest>, R"({"session_id":"s","item_id":"i","action":{"kind":"steer"}})", ""},
      {reread<SessionUpdateQueueRequest>, R"({"session_id":"s","item_id":"i"})", "missing field `action`"},
      {reread<SessionUpdateConfigRequest>, R"({"session_id":"s","tool_mode":"code_only"})", ""},
      {reread<ApproveArgs>, R"({"approval_id":"a","decision":{"deny":"no"}})", ""},
      {reread<ApproveArgs>, R"({"approval_id":"a","decision":7})",
       "data did not match any variant of untagged enum ApproveDecision"},
      {reread<AnswerQuestionArgs>, R"({"question_id":"q","answer":null})", ""},
      {reread<AnswerQuestionArgs>, R"({"question_id":"q","answer":[1,{"b":-2.5}]})", ""},
      {reread<AnswerQuestionArgs>, R"({"question_id":"q"})", "missing field `answer`"},
      {reread<CancelQuestionArgs>, R"({"question_id":"q"})", ""},
      {reread<SessionAttachmentRequest>, R"({"session_id":"s"})", "missing field `attachment_id`"},
      {reread<SessionOpenWorkspacePathRequest>, R"({"path":"/w/a.c","action":"reveal"})", ""},
      {reread<SessionOpenWorkspacePathRequest>, R"({"path":"/w","action":null})", R"({"path":"/w"})"},
      {reread<SessionOpenWorkspacePathRequest>, R"({"action":"open"})", "missing field `path`"},
      {reread<SubagentPromptRequest>,
       R"({"parent_session_id":"p","child_session_id":"c","mode":"fork","delivery":"steer",)"
       R"("content":[{"type":"file","receipt_id":"r1"}],"request_id":"q","client_time_zone":"UTC"})",
       ""},
      {reread<SubagentPromptRequest>,
       R"({"parent_session_id":"p","child_session_id":"c","mode":"fork","delivery":{"queue":null},"content":[],"request_id":"q"})",
       R"({"parent_session_id":"p","child_session_id":"c","mode":"fork","delivery":"queue","content":[],"request_id":"q"})"},
      {reread<SubagentPromptRequest>,
       R"({"parent_session_id":"p","child_session_id":"c","mode":"fork","content":[],"request_id":"q"})",
       "missing field `delivery`"},
      {reread<SubagentPromptRequest>, R"({"parent_session_id":"p"})", "missing field `child_session_id`"},
      {reread<SubagentInterruptRequest>, R"({"parent_session_id":"p","child_session_id":"c","mode":"spawn"})", ""},
      {reread<SubagentInterruptRequest>, R"({"parent_session_id":"p","child_session_id":"c"})",
       "missing field `mode`"},
      {reread<SessionFollowRequest>,
       R"({"address":{"kind":"session","session_id":"s"},"max_messages":0,"assistant_stream":true})", ""},
      {reread<SessionFollowRequest>, R"({"address":{"kind":"session","session_id":"s"},"cursor":9})",
       R"({"address":{"kind":"session","session_id":"s"}})"},
      {reread<SessionFollowRequest>, R"([["session","s"],null,false])",
       R"({"address":{"kind":"session","session_id":"s"},"assistant_stream":false})"},
      {reread<SessionFollowRequest>, R"({"max_messages":5})", "missing field `address`"},
      {reread<SessionFollowRequest>, R"({"address":{"kind":"session","session_id":"s"},"max_messages":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {reread<SessionFollowRequest>, R"({"address":"s"})",
       R"(invalid type: string "s", expected internally tagged enum SessionAddress)"},
  };
  check(kCases);
}

// These rows fix how strict the readers are. Unknown keys are dropped at both levels, `name` on a
// workspace add as well as `future` inside a token set, but nothing is coerced: "yes" is not a
// boolean. For `expires_in`, -1 is an invalid value because an integer was expected and only its
// range is wrong, whereas 1.5 is an invalid type.
TEST(AdminRequests, Table) {
  // An array may hold no more elements than the record has members: `["fs"]` fills the name of a
  // sign-out, while `[1]` is too long for a request without members. A missing `access_token` is
  // reported even though its parent is present, because the nested record has required members of
  // its own. `target` takes the object spelling too and comes back as a plain string.
  const Case kCases[] = {
      // methods without arguments: none, an object (keys ignored), or []
      {reread<NoArgsRequest>, "null", "{}"},
      {reread<NoArgsRequest>, R"({"x":1})", "{}"},
      {reread<NoArgsRequest>, "[]", "{}"},
      {reread<NoArgsRequest>, "[1]", "invalid length 1, expected fewer elements in array"},
      {reread<NoArgsRequest>, "1", "invalid type: integer `1`, expected struct NoArgsRequest"},
      {reread<FileReferencesListRequest>, R"({"session_id":"s","query":"src/ma"})", ""},
      {reread<FileReferencesListRequest>, R"({"session_id":"s"})", "missing field `query`"},
      {reread<SkillsListRequest>, R"({"session_id":"s"})", ""},
      {reread<SkillsReloadRequest>, R"({})", "missing field `session_id`"},
      {reread<WorkspaceBrowseRequest>, R"({})", ""},
      {reread<WorkspaceBrowseRequest>, R"({"path":"/w"})", ""},
      {reread<WorkspaceAddRequest>, R"({"path":"/w","name":"x"})", R"({"path":"/w"})"},
      {reread<WorkspaceRemoveRequest>, R"({})", "missing field `path`"},
      {reread<WorkspaceRenameRequest>, R"({"path":"/w","name":"Work"})", ""},
      {reread<WorkspaceRenameRequest>, R"({"path":"/w"})", "missing field `name`"},
      {reread<RoutesDeleteRequest>, R"({"id":"openai"})", ""},
      {reread<RoutesRefreshModelsRequest>, R"({"provider":"x"})", "missing field `id`"},
      {reread<CredentialsDeleteRecordRequest>, R"({"scope":"provider","id":"openai"})", ""},
      {reread<CredentialsDeleteRecordRequest>, R"({"id":"openai"})", "missing field `scope`"},
      {reread<CredentialsSetApiKeyRequest>, R"({"key_ref":"OPENAI_API_KEY","value":"sk-1"})", ""},
      {reread<CredentialsSetApiKeyRequest>, R"({"key_ref":"OPENAI_API_KEY"})", "missing field `value`"},
      {reread<CredentialsUnsetApiKeyRequest>, R"({"key_ref":"K"})", ""},
      {reread<CredentialsSignOutRequest>, R"({"target":"platform"})", ""},
      {reread<CredentialsSignOutRequest>, R"({"target":{"provider":null},"provider":"p"})",
       R"({"target":"provider","provider":"p"})"},
      {reread<CredentialsSignOutRequest>, R"({"target":"user"})",
       "unknown variant `user`, expected `provider` or `platform`"},
      {reread<CredentialsSignOutRequest>, R"({"provider":"p"})", "missing field `target`"},
      {reread<CredentialsStoreGrantRequest>,
       R"({"target":"provider","provider":"p","token_set":{"access_token":"a","refresh_token":"r",)"
       R"("expires_at":10,"token_type":"Bearer","issuer":{"token_url":"https://t","client_id":"c"}}})",
       ""},
      {reread<CredentialsStoreGrantRequest>, R"({"target":"platform","token_set":{"access_token":"a","future":1}})",
       R"({"target":"platform","token_set":{"access_token":"a"}})"},
      {reread<CredentialsStoreGrantRequest>, R"({"target":"platform","token_set":{}})",
       "missing field `access_token`"},
      {reread<CredentialsStoreGrantRequest>, R"({"target":"platform","token_set":{"access_token":"a","expires_in":-1}})",
       "invalid value: integer `-1`, expected u64"},
      {reread<CredentialsStoreGrantRequest>, R"({"target":"platform","token_set":{"access_token":"a","expires_in":1.5}})",
       "invalid type: floating point `1.5`, expected u64"},
      {reread<CredentialsStoreGrantRequest>, R"({"target":"platform"})", "missing field `token_set`"},
      {reread<McpListRequest>, R"({})", ""},
      {reread<McpListRequest>, R"({"workspace":"/w"})", ""},
      {reread<McpReloadRequest>, R"({"workspace":null})", R"({})"},
      {reread<McpGetRequest>, R"({"name":"fs","workspace":"/w"})", ""},
      {reread<McpGetRequest>, R"({"workspace":"/w"})", "missing field `name`"},
      {reread<McpDeleteRequest>, R"({"name":"fs"})", ""},
      {reread<McpReconnectRequest>, R"({})", "missing field `name`"},
      {reread<McpAuthRequest>, R"({"name":"fs"})", ""},
      {reread<McpSignOutRequest>, R"(["fs"])", R"({"name":"fs"})"},
      {reread<McpEnableRequest>, R"({"name":"fs","enabled":false})", ""},
      {reread<McpEnableRequest>, R"({"name":"fs"})", "missing field `enabled`"},
      {reread<McpEnableRequest>, R"({"name":"fs","enabled":"yes"})",
       R"(invalid type: string "yes", expected a boolean)"},
      {reread<McpAuthCompleteRequest>,
       R"({"name":"fs","code":"c","code_verifier":"v","redirect_uri":"http://127.0.0.1:1/cb",)"
       R"("token_url":"https://t","client_id":"id","client_secret":"s"})",
       ""},
      {reread<McpAuthCompleteRequest>,
       R"({"name":"fs","code":"c","code_verifier":"v","redirect_uri":"r","token_url":"t"})",
       "missing field `client_id`"},
      {reread<McpApproveProjectRequest>, R"({"workspace":"/w","name":"fs","hash":"abc"})", ""},
      {reread<McpApproveProjectRequest>, R"({"workspace":"/w","name":"fs"})", "missing field `hash`"},
  };
  check(kCases);
}

// The grant's expiry given as a lifetime counts from the moment the
// request is read; an absolute expiry wins over it.
TEST(AdminRequests, StoreGrantExpiry) {
  // The clock stands still at 1,700,000,000,000 ms, which is 1,700,000,000 s, so the expected
  // expiries are exact numbers.
  base::ManualClock clock(base::from_unix_millis(1'700'000'000'000));
  // Runs the two steps a grant goes through, reading the request and then converting its token
  // set, and returns the resulting expiry.
  auto grant = [&](std::string_view text) {
    auto req = parse_record<CredentialsStoreGrantRequest>(*json::Value::parse(text));
    EXPECT_TRUE(req) << text;
    // The reader takes no clock, so a lifetime is still relative after parsing; this conversion is
    // where it becomes a point in time.
    return credentials::OAuthTokenSet::from_wire(req->token_set, clock).expires_at;
  };
  // 1,700,000,000 s plus the lifetime of 3600 s.
  EXPECT_EQ(grant(R"({"target":"platform","token_set":{"access_token":"a","expires_in":3600}})"),
            1'700'003'600u);
  // The absolute 5 is used as given, although it lies far before the clock's time; the lifetime is
  // not added to it.
  EXPECT_EQ(grant(R"({"target":"platform","token_set":{"access_token":"a","expires_at":5,"expires_in":3600}})"),
            5u);
  // With neither member the expiry stays unset, which is distinct from an expiry of 0.
  EXPECT_EQ(grant(R"({"target":"platform","token_set":{"access_token":"a"}})"), std::nullopt);
}

// Formats each request that carries secrets and searches the output for them. A secret member
// added to one of these requests needs a distinct value here and a search for it.
TEST(AdminRequests, SecretsStayOutOfLogs) {
  const std::string key = fmt::format("{}", CredentialsSetApiKeyRequest{"K", "sk-secret"});
  EXPECT_EQ(key.find("sk-secret"), std::string::npos);
  EXPECT_NE(key.find("K"), std::string::npos);
  // The initializers are positional, in the record's declared order: name, code, verifier,
  // redirect URI, token URL, client id, client secret. The secrets have a "the-" prefix so that
  // they cannot match a label; a plain "code" would be found in `code_verifier`.
  const std::string done = fmt::format(
      "{}", McpAuthCompleteRequest{"fs", "the-code", "the-verifier", "r", "t", "id", "the-secret"});
  for (std::string_view secret : {"the-code", "the-verifier", "the-secret"}) {
    EXPECT_EQ(done.find(secret), std::string::npos) << secret;
  }
  // Only the two tokens are set, because the search is for them; the other members keep their
  // defaults and the request must still format.
  CredentialsStoreGrantRequest g;
  g.token_set.access_token = "the-token";
  g.token_set.refresh_token = "the-refresh";
  const std::string stored = fmt::format("{}", g);
  EXPECT_EQ(stored.find("the-token"), std::string::npos);
  EXPECT_EQ(stored.find("the-refresh"), std::string::npos);
}

}  // namespace
}  // namespace brelm::protocol
