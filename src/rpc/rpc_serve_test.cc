// The unary RPC surface through the real `brelm serve` on loopback: the
// envelope as a client sees it byte for byte, and the session methods
// against the real service graph with the scripted model provider.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "json/value.h"
#include "json/writer.h"
#include "tests/support/brelm_process.h"
#include "tests/support/serve_process.h"
#include "rpc/serve_client_test.h"

namespace brelm::rpc {
namespace {

namespace fs = std::filesystem;
using testing::HttpReply;
using testing::ScriptedHome;
using testing::ScriptedReply;
using testing::ServeProcess;
using testing::ServeStart;
using namespace serve_test;

// 10 * 1024 * 1024 bytes. The envelope test sends a body of exactly this size and then one a byte
// longer, so the number must equal the server's own limit.
constexpr uint64_t kMaxBody = 10'485'760;


// A browser's cookie lives as long as the server start that set it: the
// next start refuses it and logs a browser in again through its own launch
// URL. The cookie is kept from the page's scripts and from other sites'
// requests, and no key of it is left on disk.
TEST(RpcAuth, ACookieOfOneStartIsRefusedByTheNext) {
  ScriptedHome h;
  const std::string list = R"({"endpoint":"session/list","args":{}})";
  // Declared outside the block because the cookie must outlive the first server. The block ends
  // that server before the second one starts on the same home.
  std::string earlier;
  {
    ServeProcess s(h);
    ASSERT_TRUE(s.ready()) << s.ready_error();
    earlier = s.cookie();
    ASSERT_FALSE(earlier.empty());
    EXPECT_EQ(post(s, list).status, 200);
    // The launch URL is requested as a browser would first do it, with only the token. The answer
    // is a redirect whose set-cookie header carries the login.
    const HttpReply launch = s.call_anonymous("GET", "/?token=" + s.ready_signal().token);
    EXPECT_EQ(launch.status, 302);
    const std::string set = launch.header("set-cookie").value_or("");
    // The attributes are matched as one run of text, so their order and spacing count too. The
    // leading "; " means that they follow the cookie's value.
    EXPECT_NE(set.find("; HttpOnly; SameSite=Strict;"), std::string::npos) << set;
    EXPECT_EQ(s.stop().status, 0);
  }
  ServeProcess t(h);
  ASSERT_TRUE(t.ready()) << t.ready_error();  // its cookie came by its launch URL
  // Both servers share one home, so an equal cookie here would mean that something of the login
  // had been carried over between starts.
  EXPECT_NE(t.cookie(), earlier);
  // The old cookie is put in by hand on a call that does not use the new server's own one. The
  // body and content type are those of a request that works.
  const HttpReply stale =
      t.call_anonymous("POST", "/api/rpc", list, {{"Cookie", earlier}, {"Content-Type", "application/json"}});
  EXPECT_EQ(stale.status, 401);
  // The same body with the current cookie succeeds, which ties the 401 above to the cookie and not
  // to the request.
  EXPECT_EQ(post(t, list).status, 200);
  EXPECT_FALSE(fs::exists(h.home / "auth-secret"));
}

// The refusals come in layers. A wrong content type is 415, text that is not JSON is 400, and JSON
// of the wrong shape is 422, all with plain text bodies. Once the envelope is read, the status is
// 200 even for a failed call, and the error is in the JSON reply.
TEST(RpcEnvelope, StatusesAndRepliesByteForByte) {
  ScriptedHome h;
  ServeProcess s(h);
  ASSERT_TRUE(s.ready()) << s.ready_error();
  // No endpoint has this name, so this reply proves that the envelope was accepted and reached the
  // lookup of the endpoint, without any method running.
  const std::string unknown_nope =
      R"({"ok":false,"error":{"code":"gateway/bad-request","message":"unknown endpoint: nope"}})";
  struct Case {
    const char* name;
    std::string body;
    std::string type;
    long status;
    std::string reply;  // exact, or a prefix ending in "*"
  };
  // An object of 20 names, then one of them again.
  std::string many = R"({"endpoint":"nope","args":{)";
  // The text is left open after a trailing comma, and each case adds its last member and both
  // closing braces. With k0 to k19 present, k17 is a repeat and k20 is a 21st distinct name, so
  // only the first may fail.
  for (int i = 0; i < 20; ++i) many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // Where a position is spelled out, it is that of the repeated name's closing quote. In the
  // "repeated key in args" body the args object opens at column 27, the first "id" takes 28 to 31,
  // its value ends at 35, and the second "id" takes 37 to 40, hence column 40. The same name at
  // two different depths is no repeat.
  const Case kCases[] = {
      {"repeated key in a large object", many + R"("k17":0}})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `k17`*"},
      {"large object, names distinct", many + R"("k20":0}})", "application/json", 200, unknown_nope},
      {"text/plain", R"({"endpoint":"nope"})", "text/plain", 415,
       "Expected request with `Content-Type: application/json`"},
      {"suffix json", R"({"endpoint":"nope"})", "application/vnd.api+json", 200, unknown_nope},
      {"not json", R"({"endpoint":)", "application/json", 400,
       "Failed to parse the request body as JSON: *"},
      {"missing endpoint", R"({"args":{}})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: missing field `endpoint`*"},
      {"repeated endpoint", R"({"endpoint":"a","endpoint":"b"})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `endpoint`*"},
      {"repeated key in args", R"({"endpoint":"nope","args":{"id":"a","id":"b"}})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `id` at line 1 column 40"},
      {"repeated key deep in args", R"(["nope",{"a":[{"b":1,"c":{},"b":2}]}])", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `b`*"},
      {"one name at two depths", R"({"endpoint":"nope","args":{"endpoint":{"endpoint":[{"endpoint":1}]}}})",
       "application/json", 200, unknown_nope},
      {"endpoint a number", R"({"endpoint":7})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: *"},
      {"empty array", R"([])", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: missing field `endpoint`*"},
      {"only endpoint", R"({"endpoint":"nope"})", "application/json", 200, unknown_nope},
      {"extra key, null id", R"({"endpoint":"nope","jsonrpc":"2.0","request_id":null})",
       "application/json", 200, unknown_nope},
      {"array of one", R"(["nope"])", "application/json", 200, unknown_nope},
      {"array of two", R"(["nope",null])", "application/json", 200, unknown_nope},
      {"array of three", R"(["nope",{},"r-1"])", "application/json", 200, unknown_nope},
      {"case change", R"({"endpoint":"Session/list"})", "application/json", 200,
       R"({"ok":false,"error":{"code":"gateway/bad-request","message":"unknown endpoint: Session/list"}})"},
      {"empty name", R"({"endpoint":""})", "application/json", 200,
       R"({"ok":false,"error":{"code":"gateway/bad-request","message":"unknown endpoint: "}})"},
      {"stream only", R"({"endpoint":"session/follow","args":{}})", "application/json", 200,
       R"({"ok":false,"error":{"code":"gateway/bad-request","message":"unknown endpoint: session/follow"}})"},
      {"capabilities ignore args", R"(["system/capabilities",7])", "application/json", 200,
       R"({"ok":true,"value":{"agent_modes":[*)"},
      {"bad args", R"({"endpoint":"session/rename","args":null})", "application/json", 200,
       R"({"ok":false,"error":{"code":"gateway/bad-request","message":"invalid args: *)"},
      {"approve prefix", R"({"endpoint":"session/approve","args":{"approval_id":"a","decision":7}})",
       "application/json", 200,
       R"({"ok":false,"error":{"code":"gateway/bad-request","message":"invalid approve args: member `decision`: data did not match any variant of untagged enum ApproveDecision*)"},
  };
  for (const Case& c : kCases) {
    const HttpReply r = post(s, c.body, c.type);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // The star is only a marker in the table and is cut off before the comparison. A reply without
    // it must match to the last byte.
    if (c.reply.ends_with('*')) {
      EXPECT_TRUE(r.body.starts_with(c.reply.substr(0, c.reply.size() - 1))) << c.name << ": " << r.body;
    } else {
      EXPECT_EQ(r.body, c.reply) << c.name;
    }
    // The type is checked for replies in the JSON envelope only, since the refusals with other
    // statuses are plain text.
    if (c.status == 200) {
      EXPECT_EQ(r.header("content-type").value_or(""), "application/json") << c.name;
    }
  }

  // The body limit is the route's: exactly max_body_size is read.
  const std::string head = R"({"endpoint":"nope","pad":")";
  // The head is 26 bytes and the closing quote and brace are 2, so 10,485,732 letters of padding
  // bring the body to 10,485,760 bytes exactly.
  std::string at_limit = head + std::string(kMaxBody - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(at_limit.size(), kMaxBody);
  const HttpReply fits = post(s, at_limit);
  EXPECT_EQ(fits.status, 200);
  EXPECT_EQ(fits.body, unknown_nope);
  // The extra letter goes inside the padding string, so the body is still valid JSON and its
  // length is the only thing that can be refused.
  at_limit.insert(head.size(), "x");
  const HttpReply over = post(s, at_limit);
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");

  // A key repeated inside args is refused: nothing is created under either
  // name.
  const HttpReply twice =
      post(s, R"({"endpoint":"session/create","args":{"session_id":"first","session_id":"second"}})");
  // The column is counted as in the table: the second "session_id" takes columns 59 to 70, and the
  // error points at its closing quote.
  EXPECT_EQ(twice.status, 422);
  EXPECT_EQ(twice.body,
            "Failed to deserialize the JSON body into the target type: duplicate field `session_id` at line 1 "
            "column 70");
  // Both names are looked up because either reading of the repeated key, first wins or last wins,
  // would have left one of these sessions behind.
  EXPECT_TRUE(listed(s, "first").is_null());
  EXPECT_TRUE(listed(s, "second").is_null());

  // Capabilities: every key, sorted.
  const json::Value caps = ok_value(rpc(s, "system/capabilities", json::Value()));
  std::vector<std::string> keys;
  // The names are collected in the order in which the object yields them and compared as a whole
  // list, so adding or dropping a capability means changing this expectation too.
  for (const auto& [key, value] : caps.as_object()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"agent_modes", "allow_custom_llm_providers",
                                            "allow_preset_llm_providers", "approval_policies",
                                            "default_approval_policy", "default_sandbox_mode",
                                            "sandbox_modes"}));
  EXPECT_EQ(json::to_string(*caps.find("sandbox_modes")),
            R"(["read-only","workspace-write","danger-full-access"])");
  EXPECT_EQ(text_of(caps, "default_sandbox_mode"), "workspace-write");
  EXPECT_EQ(text_of(caps, "default_approval_policy"), "ask");
}

// One run through the life of a session: created, renamed and deleted while the server holds it,
// then the same calls after a restart, when only its log on disk is left. The second half relies
// on "linked" and the braced id still existing from the first.
TEST(RpcSessions, CreateRenameDeleteAndHubs) {
  ScriptedHome h;
  const fs::path real = h.tmp.path() / "real-ws";
  fs::create_directories(real);
  // The link gives a working directory with two spellings, so that the list can show which one the
  // session keeps.
  fs::create_directory_symlink(real, h.tmp.path() / "link-ws");
  ServeProcess s(h);
  ASSERT_TRUE(s.ready()) << s.ready_error();

  const json::Value fresh = ok_value(rpc(s, "session/create", json::Object{}));
  // The size is checked first, so a second member in the create reply fails even though session_id
  // itself is right.
  ASSERT_EQ(fresh.as_object().size(), 1u);
  const std::string fresh_id = text_of(fresh, "session_id");
  // A UUID in text form has 32 hex digits and 4 hyphens. The version digit follows the groups of 8
  // and 4 and their hyphens, at index 8 + 1 + 4 + 1 = 14, and '4' marks a random one.
  EXPECT_EQ(fresh_id.size(), 36u);
  EXPECT_EQ(fresh_id[14], '4');

  struct Case {
    const char* name;
    json::Value args;
    std::string outcome;  // the error, or "" for success
  };
  // Braces and capitals are another spelling of the UUID in the next case. The id is kept as
  // written for display, while both spellings lead to one log.
  const std::string upper = "{0F8FAD5B-D9CB-469F-A165-70867728950E}";
  const Case kCases[] = {
      {"a name", json::Object{{"session_id", "my-chat"}, {"agent_preset", "MINIMAL"}}, ""},
      {"braced upper-case uuid", json::Object{{"session_id", upper}}, ""},
      {"its canonical form: the same log", json::Object{{"session_id", "0f8fad5b-d9cb-469f-a165-70867728950e"}},
       "session/conflict: session already exists"},
      {"the same name", json::Object{{"session_id", "my-chat"}}, "session/conflict: session already exists"},
      {"relative cwd", json::Object{{"cwd", "rel/dir"}},
       "gateway/bad-request: cwd must be an absolute path: rel/dir (relative paths anchor "
       "unpredictably to the server's launch directory)"},
      {"cwd after a space", json::Object{{"cwd", " /tmp"}},
       "gateway/bad-request: cwd must be an absolute path:  /tmp (relative paths anchor "
       "unpredictably to the server's launch directory)"},
      {"symlinked cwd", json::Object{{"session_id", "linked"}, {"cwd", (h.tmp.path() / "link-ws").string()}}, ""},
      {"null args", json::Value(), "gateway/bad-request: invalid args: *"},
      {"unknown sandbox word", json::Object{{"sandbox_mode", "open"}}, "gateway/bad-request: invalid args: *"},
  };
  // The cases run in order on one server. Each conflict needs the earlier case that created the
  // session, so they cannot be reordered or run alone.
  for (const Case& c : kCases) {
    const json::Value reply = rpc(s, "session/create", c.args);
    const std::string got = error_of(reply);
    if (c.outcome.ends_with('*')) {
      EXPECT_TRUE(got.starts_with(c.outcome.substr(0, c.outcome.size() - 1))) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.outcome) << c.name;
    }
  }
  // The preset is answered as sent.
  EXPECT_EQ(listed(s, "my-chat").find("agent_preset")->as_string(), "MINIMAL");
  // The session was created through link-ws, but the list shows the directory behind the link.
  EXPECT_EQ(text_of(listed(s, "linked"), "cwd"), fs::canonical(real).string());
  // The lookup uses the braced spelling because the list keeps the id exactly as the client sent
  // it.
  EXPECT_FALSE(listed(s, upper).is_null());

  // Rename: cleaned and cut to 200 bytes; blank titles refused.
  const json::Value renamed =
      ok_value(rpc(s, "session/rename", json::Object{{"session_id", "my-chat"}, {"title", std::string(300, 'a')}}));
  EXPECT_EQ(text_of(renamed, "title"), std::string(200, 'a'));
  // Arguments may also be an array in the order of the parameters, here the session id and then
  // the title. The escape sequences and the outer spaces are removed, which leaves "Plans".
  const json::Value again = ok_value(rpc(s, "session/rename", json::Array{"my-chat", "\x1b[1m Plans \x1b[0m"}));
  EXPECT_EQ(text_of(again, "title"), "Plans");
  // A later rename must carry a higher seq than an earlier one, which lets a client tell which
  // title is the newer.
  EXPECT_GT(again.find("seq")->as_u64(), renamed.find("seq")->as_u64());
  EXPECT_EQ(error_of(rpc(s, "session/rename", json::Object{{"session_id", "my-chat"}, {"title", " \t "}})),
            "session/title-invalid: session title must contain visible characters");
  EXPECT_EQ(error_of(rpc(s, "session/rename", json::Object{{"session_id", "nobody"}, {"title", "x"}})),
            "session/not-found: session not found");

  // A repeated key is refused, never read last-wins: the session it names
  // last stays.
  const HttpReply twice =
      post(s, R"({"endpoint":"session/delete","args":{"session_id":"nope","session_id":"linked"}})");
  EXPECT_EQ(twice.status, 422) << twice.body;
  EXPECT_FALSE(listed(s, "linked").is_null());

  // Delete: live, again, unknown.
  const json::Value deleted = ok_value(rpc(s, "session/delete", json::Object{{"session_id", "my-chat"}}));
  EXPECT_EQ(json::to_string(deleted), R"({"deleted_from_disk":true,"session_id":"my-chat"})");
  // A second delete is an error of the same kind as for an id that never existed. It is not
  // answered as a success.
  EXPECT_EQ(error_of(rpc(s, "session/delete", json::Object{{"session_id", "my-chat"}})),
            "session/not-found: session not found");
  EXPECT_TRUE(listed(s, "my-chat").is_null());
  // Its id can be used again.
  EXPECT_EQ(error_of(rpc(s, "session/create", json::Object{{"session_id", "my-chat"}})), "");
  EXPECT_EQ(s.stop().status, 0);

  // After a restart every session is cold.
  ServeProcess t(h);
  ASSERT_TRUE(t.ready()) << t.ready_error();
  // No session has been opened on this server yet, so the conflict can only come from what is on
  // disk.
  EXPECT_EQ(error_of(rpc(t, "session/create", json::Object{{"session_id", "linked"}})),
            "session/conflict: session already exists");
  const json::Value cold_title =
      ok_value(rpc(t, "session/rename", json::Object{{"session_id", "linked"}, {"title", "Cold"}}));
  EXPECT_EQ(text_of(cold_title, "title"), "Cold");
  const json::Value cold = listed(t, "linked");
  EXPECT_EQ(text_of(cold, "title"), "Cold");
  // Renaming a cold session writes the new title but must not start anything.
  EXPECT_FALSE(is_running(cold));
  // The cold session is found by its braced spelling, and the reply repeats that spelling instead
  // of the canonical one.
  EXPECT_EQ(json::to_string(ok_value(rpc(t, "session/delete", json::Object{{"session_id", upper}}))),
            R"({"deleted_from_disk":true,"session_id":")" + upper + R"("})");
  EXPECT_EQ(error_of(rpc(t, "session/delete", json::Object{{"session_id", "never"}})),
            "session/not-found: session not found");
  // This session exists and was renamed a moment ago, yet cancel does not find it. Unlike rename
  // and delete, cancel does not reach a session that is only on disk.
  EXPECT_EQ(error_of(rpc(t, "session/cancel", json::Array{"linked"})),
            "session/not-found: session not found");
}

// A single turn is held open at the provider while prompts, a steer and repeats of both old and
// new requests arrive around it. The log is read at the end, since the replies alone cannot show
// whether a repeated prompt was stored twice.
TEST(RpcSessions, PromptQueueSteerTwinsCancelAndTitle) {
  ScriptedHome h;
  answer_titles(h, 8);
  // The first turn is held until cancelled; the later ones answer. Its call
  // must reach the provider before the cancel, or the rule would hold the
  // next turn, whose history holds "first prompt".
  auto first_call = std::make_shared<testing::ReplyGate>();
  // The gate keeps this reply back and also reports when the call has arrived, which the test
  // waits for below.
  h.provider.when_body_contains("first prompt", ScriptedReply().text("thinking").held_by(first_call));
  ServeProcess s(h);
  ASSERT_TRUE(s.ready()) << s.ready_error();
  const std::string id = text_of(ok_value(rpc(s, "session/create", json::Object{{"session_id", "chat"}})), "session_id");
  ASSERT_EQ(id, "chat");
  ok_value(rpc(s, "session/create", json::Object{{"session_id", "other"}}));

  EXPECT_EQ(json::to_string(ok_value(rpc(s, "session/prompt", text_prompt(id, "p1", "first prompt")))),
            R"({"accepted":true,"request_id":"p1"})");
  // Running is not enough on its own: a session already counts as running before its model call
  // has been sent, so the gate is waited for as well.
  ASSERT_TRUE(wait_for(s, id, is_running));
  ASSERT_TRUE(first_call->wait_arrived(1));

  // A valid prompt is built first and then emptied, so the missing content is its only fault.
  json::Value empty = text_prompt(id, "p-empty", "x");
  empty.as_object().find("content")->as_array().clear();
  EXPECT_EQ(error_of(rpc(s, "session/prompt", empty)), "gateway/bad-request: prompt content is empty");
  EXPECT_EQ(json::to_string(ok_value(rpc(s, "session/prompt", text_prompt(id, "s1", "look left", "steer")))),
            R"({"accepted":true,"request_id":"s1"})");
  EXPECT_EQ(json::to_string(ok_value(rpc(s, "session/prompt", text_prompt(id, "p2", "second")))),
            R"({"accepted":true,"request_id":"p2"})");
  // The same request id while its item still waits is a retry. It is accepted again with
  // "queued":true, a member that the first answer does not have, and adds no second item.
  EXPECT_EQ(json::to_string(ok_value(rpc(s, "session/prompt", text_prompt(id, "p2", "second")))),
            R"({"accepted":true,"queued":true,"request_id":"p2"})");

  // Twenty twins at once: one queued item, one record, one turn.
  std::vector<std::thread> twins;
  // The vector has its full size before the threads start. Each thread then writes its own element
  // and nothing is reallocated, so no lock is needed, and the answers are read only after every
  // join.
  std::vector<std::string> answers(20);
  for (int i = 0; i < 20; ++i) {
    // The index is captured by value because the loop goes on changing its own copy while the
    // threads run.
    twins.emplace_back([&, i] { answers[i] = error_of(rpc(s, "session/prompt", text_prompt(id, "p3", "third"))); });
  }
  for (auto& t : twins) t.join();
  for (const std::string& a : answers) EXPECT_EQ(a, "");

  // A receipt of another session does not resolve here; this session's does.
  h.provider.when_body_contains("see file", ScriptedReply().text("other answer"));
  // The file is uploaded for "other", while the prompt below first names "chat".
  const testing::HttpReply upload = s.call("POST", "/api/session/upload-file-binary?session_id=other&name=a.txt",
                                           std::string("hello"), {{"Content-Type", "application/octet-stream"}});
  ASSERT_EQ(upload.status, 200) << upload.body;
  const std::string receipt = text_of(*json::Value::parse(upload.body)->find("value"), "receipt_id");
  json::Value with_file = text_prompt(id, "p4", "see file");
  with_file.as_object().find("content")->as_array().push_back(json::Object{{"type", "file"}, {"receipt_id", receipt}});
  EXPECT_EQ(error_of(rpc(s, "session/prompt", with_file)),
            "gateway/bad-request: file receipt '" + receipt + "' was not uploaded for this session");
  // Only the session id changes between the refused prompt and the accepted one, so the refusal
  // comes from the receipt's owner and not from the receipt or the content.
  with_file.as_object().find("session_id")->as_string() = "other";
  EXPECT_EQ(error_of(rpc(s, "session/prompt", with_file)), "");

  EXPECT_EQ(error_of(rpc(s, "session/prompt", text_prompt("nobody", "p9", "hi"))),
            "session/not-found: session not found");
  // A steer adds text to a running turn, so it cannot carry a skill. This refusal must leave the
  // request id p5 unused, because the same id is sent again below as a new prompt.
  json::Value skill = text_prompt(id, "p5", "/review it", "steer");
  skill.as_object().insert_or_assign("skill", "review");
  EXPECT_EQ(error_of(rpc(s, "session/prompt", skill)),
            "gateway/bad-request: skill invocation requires mode \"queue\"; steer is text-only");

  // The rule is in place before the cancel, so it is ready for whichever call next carries the
  // queued text. The turn that p5 starts takes p2 and p3 with it, and its request therefore holds
  // "third".
  h.provider.when_body_contains("third", ScriptedReply().text("second answer"));
  EXPECT_EQ(json::to_string(ok_value(rpc(s, "session/cancel", json::Object{{"session_id", id}}))),
            R"({"accepted":true})");
  // The cancelled turn ends "interrupted"; what was queued waits for the
  // next prompt, whose turn takes it all.
  ASSERT_TRUE(wait_for(s, id, turn_ended));
  EXPECT_EQ(text_of(listed(s, id), "last_turn_end"), "interrupted");
  // Had the refused p5 been remembered, this would be taken for a retry, no turn would start, and
  // the wait below would run out.
  ok_value(rpc(s, "session/prompt", text_prompt(id, "p5", "fifth")));
  // Checking that a turn has ended is not enough, since the interrupted one already satisfies
  // that. The wait needs the end reason to change to "completed".
  ASSERT_TRUE(wait_for(s, id, [](const json::Value& item) {
    return turn_ended(item) && text_of(item, "last_turn_end") == "completed";
  })) << json::to_string(listed(s, id));

  // After its turn took it, a retry is only acknowledged.
  EXPECT_EQ(json::to_string(ok_value(rpc(s, "session/prompt", text_prompt(id, "p2", "second")))),
            R"({"accepted":true,"request_id":"p2"})");
  // Without a running turn a steer is refused. It is not quietly turned into a queued prompt, so
  // the client has to choose that itself.
  EXPECT_EQ(error_of(rpc(s, "session/prompt", text_prompt(id, "s2", "too late", "steer"))),
            "session/steer-unavailable: no active turn to steer; use mode \"queue\" instead");
  EXPECT_EQ(error_of(rpc(s, "session/cancel", json::Object{{"session_id", id}})),
            "gateway/bad-request: session is not running; nothing to cancel");
  EXPECT_EQ(s.stop().status, 0);

  // The server has stopped, so the counts are final. Twenty sends of p3 and three of p2 must each
  // have left a single queue_push.
  EXPECT_EQ(log_lines_with(h, {R"("queue_push")", R"("item_id":"p3")"}), 1u);
  EXPECT_EQ(log_lines_with(h, {R"("queue_push")", R"("item_id":"p2")"}), 1u);
  // p2 and p3 ran in one turn after the cancelled one, each message once.
  EXPECT_EQ(log_lines_with(h, {R"("rpc_id":"p3")"}), 1u);
  EXPECT_EQ(log_lines_with(h, {R"("rpc_id":"p2")"}), 1u);
  // The first prompt of the untitled session seeded its title.
  EXPECT_EQ(log_lines_with(h, {R"("session_rename")", R"("source":"fallback")", "first prompt"}), 1u);
}

// A first prompt whose turn fails before the model says anything names
// nothing: the session stays untitled, and the next prompt that is
// answered titles it as a first prompt does, from its own text.
TEST(RpcSessions, APromptWhoseTurnFailedUnansweredLeavesTheTitleToTheNext) {
  // The failures differ in kind: in one the provider refuses the request, in the other it answers
  // normally but with nothing in it. Both must leave the session in the same state.
  struct Case {
    const char* what;
    ScriptedReply failure;
  };
  const Case cases[] = {
      {"key refused", ScriptedReply::http_error(401, R"({"error":{"message":"invalid api key"}})")},
      {"empty answer", ScriptedReply()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own home, so the title requests and log lines counted at the end belong
    // to that case alone.
    ScriptedHome h;  // its title requests are answered "Files"
    h.provider.when_body_contains("broken prompt", c.failure);
    h.provider.when_body_contains("working prompt", ScriptedReply().text("done"));
    ServeProcess s(h);
    ASSERT_TRUE(s.ready()) << s.ready_error();
    ok_value(rpc(s, "session/create", json::Object{{"session_id", "t"}}));

    ok_value(rpc(s, "session/prompt", text_prompt("t", "p1", "broken prompt")));
    ASSERT_TRUE(wait_for(s, "t", turn_ended));
    const json::Value failed = listed(s, "t");
    EXPECT_EQ(text_of(failed, "last_turn_end"), "error") << json::to_string(failed);
    // The title member must be missing altogether. An empty title would be a different state and
    // fails here.
    EXPECT_EQ(failed.find("title"), nullptr) << json::to_string(failed);

    ok_value(rpc(s, "session/prompt", text_prompt("t", "p2", "working prompt")));
    // The wait is for the title and not for the end of the turn, because the title comes from a
    // separate request to the model that need not be done when the turn is.
    ASSERT_TRUE(wait_for(s, "t", [](const json::Value& item) {
      return text_of(item, "title") == "Files";
    })) << json::to_string(listed(s, "t"));
    EXPECT_EQ(s.stop().status, 0);

    std::vector<std::string> title_requests;
    // The provider records title requests and turns together, so the title requests are picked out
    // by their fixed text.
    for (const std::string& body : h.provider.bodies()) {
      if (body.find(testing::kTitleRequest) != std::string::npos) title_requests.push_back(body);
    }
    // One request over both prompts means that the failed turn asked for no title. The next two
    // checks show that the request was built from the second prompt only.
    ASSERT_EQ(title_requests.size(), 1u);
    EXPECT_NE(title_requests[0].find("working prompt"), std::string::npos) << title_requests[0];
    EXPECT_EQ(title_requests[0].find("broken prompt"), std::string::npos) << title_requests[0];
    EXPECT_EQ(log_lines_with(h, {R"("session_rename")", "broken prompt"}), 0u);
    // The prompt's own text was also logged as a fallback title, as it is for a first prompt that
    // is answered at once.
    EXPECT_EQ(log_lines_with(h, {R"("session_rename")", R"("source":"fallback")", "working prompt"}), 1u);
  }
}

// A cancel sent the moment the session runs lands anywhere in the turn's
// start: before its model call is sent, while it is on the way, or once it
// waits at the provider. Wherever it lands, the turn ends interrupted, its
// call is not sent again, and the next turn runs whole.
TEST(RpcSessions, ACancelAsTheTurnStartsEndsItAndSparesTheNextTurn) {
  ScriptedHome h;
  answer_titles(h, 4);
  ServeProcess s(h);
  ASSERT_TRUE(s.ready()) << s.ready_error();
  ok_value(rpc(s, "session/create", json::Object{{"session_id", "c"}}));
  constexpr int kRounds = 20;
  // The cancelled call of round i asks with "early i." last; an unused
  // rule matches none of the later calls, which all hold "after i.".
  auto cut_round = [](const std::string& body, int i) {
    // The full stop keeps the rounds apart: "early 1." does not occur in "early 11.". Later calls
    // still hold "early 1." in their history, so the second condition leaves them out by their
    // "after 1.".
    return body.find("early " + std::to_string(i) + ".") != std::string::npos &&
           body.find("after " + std::to_string(i) + ".") == std::string::npos;
  };
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE(i);
    const std::string round = std::to_string(i);
    // The lambda copies the round number and the helper because the provider keeps the rule after
    // this pass of the loop has ended.
    h.provider.when([=](const testing::RecordedRequest& r) { return cut_round(r.body, i); },
                    ScriptedReply().text("thinking").stall());
    h.provider.when_body_contains("after " + round + ".", ScriptedReply().text("done"));
    ok_value(rpc(s, "session/prompt", text_prompt("c", "a" + round, "early " + round + ".")));
    // The prompt is accepted before its turn has necessarily started, so an early cancel may be
    // told that nothing is running. It is repeated without a pause, to land as close to the start
    // as it can, and the count stops a session that never runs from looping for good.
    for (int tries = 0;; ++tries) {
      const std::string refused = error_of(rpc(s, "session/cancel", json::Object{{"session_id", "c"}}));
      if (refused.empty()) break;
      ASSERT_EQ(refused, "gateway/bad-request: session is not running; nothing to cancel");
      ASSERT_LT(tries, 10000);
    }
    ASSERT_TRUE(wait_for(s, "c", turn_ended));
    EXPECT_EQ(text_of(listed(s, "c"), "last_turn_end"), "interrupted");
    ok_value(rpc(s, "session/prompt", text_prompt("c", "b" + round, "after " + round + ".")));
    // The end of the interrupted turn still shows until the new one starts, so the condition asks
    // for "completed" and not just for an end.
    ASSERT_TRUE(wait_for(s, "c", [](const json::Value& item) {
      return turn_ended(item) && text_of(item, "last_turn_end") == "completed";
    })) << json::to_string(listed(s, "c")) << "\n" << s.err_so_far();
  }
  EXPECT_EQ(s.stop().status, 0);
  const std::vector<std::string> bodies = h.turn_bodies();
  for (int i = 0; i < kRounds; ++i) {
    // Zero is right when the cancel came before the call was sent, and one when it came later. Two
    // would mean that the cancelled call was sent again.
    EXPECT_LE(std::count_if(bodies.begin(), bodies.end(), [&](const std::string& b) { return cut_round(b, i); }), 1)
        << i;
  }
}

// There are 21 sessions, one more than a default search page holds, so paging has to produce a
// second page. One of them has a different title, which is what the text searches look for.
TEST(RpcSessions, ListAndSearchPagesLiveAndCold) {
  ScriptedHome h;
  ServeProcess s(h);
  ASSERT_TRUE(s.ready()) << s.ready_error();
  for (int i = 0; i < 21; ++i) {
    // The ids run from s100 to s120, all of one length. Number 7, s107, is the only one titled
    // "Alpha plan".
    const std::string id = "s" + std::to_string(100 + i);
    ok_value(rpc(s, "session/create", json::Object{{"session_id", id}}));
    ok_value(rpc(s, "session/rename", json::Object{{"session_id", id}, {"title", i == 7 ? "Alpha plan" : "Beta"}}));
  }
  auto search = [](const ServeProcess& p, json::Value args) { return ok_value(rpc(p, "session/search", args)); };
  auto ids = [](const json::Value& page) {
    std::vector<std::string> out;
    for (const json::Value& item : page.find("items")->as_array()) out.push_back(text_of(item, "session_id"));
    return out;
  };
  for (const ServeProcess* p : {&s}) {
    // The list takes a cursor but does not page by it: all 21 sessions come back. The member is
    // still type-checked, so a number in its place is refused.
    const json::Value list = ok_value(rpc(*p, "session/list", json::Object{{"cursor", "ignored"}}));
    EXPECT_EQ(list.find("items")->as_array().size(), 21u);
    // 34 is the length of the expected prefix up to and including its last colon. The detail after
    // it is not compared.
    EXPECT_EQ(error_of(rpc(*p, "session/list", json::Object{{"cursor", 5}})).substr(0, 34),
              "gateway/bad-request: invalid args:");
    const json::Value first = search(*p, json::Object{{"query", ""}});
    ASSERT_EQ(ids(first).size(), 20u);
    EXPECT_TRUE(first.find("has_more")->as_bool());
    // The cursor is the id of the last session on the page, so the next page starts after it.
    EXPECT_EQ(text_of(first, "next_cursor"), ids(first).back());
    // The positional form has the query first and the cursor third, with null for the place
    // between them. The one session left over from the first page comes back, and no next_cursor
    // is given.
    const json::Value second = search(*p, json::Array{"", json::Value(), text_of(first, "next_cursor")});
    EXPECT_EQ(ids(second).size(), 1u);
    EXPECT_FALSE(second.find("has_more")->as_bool());
    EXPECT_EQ(second.find("next_cursor"), nullptr);
    // A limit of 0 is treated as 1, so a page is never empty while there are matches. A limit of
    // 1000 is accepted and returns all 21, but -1 is not a valid number here and is refused
    // instead of being raised.
    EXPECT_EQ(ids(search(*p, json::Object{{"query", ""}, {"limit", 0}})).size(), 1u);
    EXPECT_EQ(ids(search(*p, json::Object{{"query", ""}, {"limit", 1000}})).size(), 21u);
    EXPECT_TRUE(error_of(rpc(*p, "session/search", json::Object{{"query", ""}, {"limit", -1}})).starts_with(
        "gateway/bad-request: invalid args: "));
    // A named query may stand alone, as above, but an array holding only the query is refused.
    EXPECT_TRUE(error_of(rpc(*p, "session/search", json::Array{""})).starts_with("gateway/bad-request: invalid args: "));
  }
  // Live sessions match case-sensitively.
  EXPECT_EQ(ids(search(s, json::Object{{"query", "Alpha"}})), std::vector<std::string>{"s107"});
  // The same word in lower case finds nothing while the session is live. After the restart, even
  // "ALPHA" finds it.
  EXPECT_TRUE(ids(search(s, json::Object{{"query", "alpha"}})).empty());
  EXPECT_EQ(s.stop().status, 0);

  // Cold ones by their lower-cased text.
  ServeProcess t(h);
  ASSERT_TRUE(t.ready()) << t.ready_error();
  EXPECT_EQ(ok_value(rpc(t, "session/list", json::Object{})).find("items")->as_array().size(), 21u);
  EXPECT_EQ(ids(search(t, json::Object{{"query", "ALPHA"}})), std::vector<std::string>{"s107"});
  // This text occurs in no title, so the ten hits show that ids are searched as well.
  EXPECT_EQ(ids(search(t, json::Object{{"query", "s11"}})).size(), 10u);  // s110 to s119
}

// These calls name no session, and none has been created: an approval or question is looked up by
// its own id. With nothing pending, "unknown id" is the answer that shows that the arguments were
// read correctly.
TEST(RpcSessions, ApprovalsAndQuestionsByIdAlone) {
  ScriptedHome h;
  ServeProcess s(h);
  ASSERT_TRUE(s.ready()) << s.ready_error();
  struct Case {
    const char* method;
    json::Value args;
    std::string error;
  };
  // Arguments are checked before the id is looked up, so a-3, just as unknown as a-1, is told
  // about its missing decision. A decision can be a word or an object such as {"deny":"no"}. An
  // answer may be null, but it may not be left out of the array.
  const Case kCases[] = {
      {"session/approve", json::Object{{"approval_id", "a-1"}, {"decision", "allow"}},
       "gateway/bad-request: unknown approval id: a-1"},
      {"session/approve", json::Array{"a-2", json::Object{{"deny", "no"}}},
       "gateway/bad-request: unknown approval id: a-2"},
      {"session/approve", json::Object{{"approval_id", "a-3"}},
       "gateway/bad-request: invalid approve args: missing field `decision`"},
      {"session/answer-question", json::Object{{"question_id", "q-1"}, {"answer", json::Value()}},
       "gateway/bad-request: unknown question id: q-1"},
      {"session/answer-question", json::Array{"q-1"},
       "gateway/bad-request: invalid answer-question args: *"},
      {"session/cancel-question", json::Object{{"question_id", "q-2"}},
       "gateway/bad-request: unknown question id: q-2"},
      {"session/cancel-question", json::Object{},
       "gateway/bad-request: invalid cancel-question args: missing field `question_id`"},
  };
  for (const Case& c : kCases) {
    const std::string got = error_of(rpc(s, c.method, c.args));
    if (c.error.ends_with('*')) {
      EXPECT_TRUE(got.starts_with(c.error.substr(0, c.error.size() - 1))) << c.method << ": " << got;
    } else {
      EXPECT_EQ(got, c.error) << c.method;
    }
  }
}

using base::test::write_file;

// The names and paths of skills/list for a session.
std::vector<std::pair<std::string, std::string>> skill_names(const ServeProcess& s, const std::string& id) {
  std::vector<std::pair<std::string, std::string>> out;
  const json::Value value = ok_value(rpc(s, "skills/list", json::Object{{"session_id", id}}));
  // The server's order is kept, so comparing this list also checks how the skills are sorted.
  for (const json::Value& e : value.find("skills")->as_array()) out.emplace_back(text_of(e, "name"), text_of(e, "path"));
  return out;
}

// Skills come from a folder in the workspace and one in the user's home. The files below cover
// each reason to take, hide or skip one, and the test then follows a skill from its file into the
// model request and the session title.
TEST(RpcSkills, LayersLimitsLinksAndAPromptThatInvokesOne) {
  ScriptedHome h;
  answer_titles(h, 4);
  h.provider.when_body_contains("check the diff", ScriptedReply().text("reviewed"));
  const fs::path layer = h.workspace / ".ylorn" / "skills";
  const fs::path user = h.home / "skills";
  write_file(layer / "review" / "SKILL.md",
             "---\nname: review\ndescription: workspace review\n---\nWorkspace review of {workspace}.");
  write_file(layer / "shared.md", "workspace shared");
  // The same name is present in both folders. The expected list has the path of this one, so the
  // user's skill hides the workspace's.
  write_file(user / "shared.md", "---\ndescription: user shared\n---\nUser shared.");
  // The limit is 256 * 1024 = 262,144 bytes and includes the last byte: "exact" is listed, while
  // "big", one byte longer, is not.
  write_file(layer / "exact" / "SKILL.md", std::string(262'144, 'x'));
  write_file(layer / "big" / "SKILL.md", std::string(262'145, 'x'));
  // Nothing but white space follows the header. Such a skill is still listed and is refused only
  // when a prompt invokes it.
  write_file(layer / "blank.md", "---\nname: blank\n---\n  \n");
  write_file(h.tmp.path() / "secret" / "key.md", "PRIVATE KEY");
  fs::create_symlink(h.tmp.path() / "secret" / "key.md", layer / "escape.md");
  // Opening a pipe for reading normally waits until something writes to it, and nothing does here.
  // The listing must pass over it by its file type, or the call would hang.
  ASSERT_EQ(::mkfifo((layer / "pipe.md").c_str(), 0600), 0);
  ServeProcess s(h);
  ASSERT_TRUE(s.ready()) << s.ready_error();
  const std::string id = text_of(
      ok_value(rpc(s, "session/create", json::Object{{"session_id", "sk"}, {"cwd", h.workspace.string()}})),
      "session_id");
  ASSERT_EQ(id, "sk");

  // Paths in the workspace are reported with links resolved, and the temporary directory may
  // itself lie behind one, so the expected paths start from the resolved form.
  const std::string ws = fs::canonical(h.workspace).string();
  // The names big, escape and pipe are missing. customize-y-lorn is not among the files written
  // above and has an empty path.
  const std::vector<std::pair<std::string, std::string>> expected{
      {"blank", ws + "/.ylorn/skills/blank.md"},
      {"customize-y-lorn", ""},
      {"exact", ws + "/.ylorn/skills/exact/SKILL.md"},
      {"review", ws + "/.ylorn/skills/review/SKILL.md"},
      {"shared", (user / "shared.md").string()},
  };
  EXPECT_EQ(skill_names(s, id), expected);
  // Read afresh: a skill added now is listed by the next call.
  write_file(user / "Zeta.md", "later");
  // Names sort by byte value, where capitals come before small letters, so Zeta stands ahead of
  // blank.
  EXPECT_EQ(skill_names(s, id).front().first, "Zeta");

  struct Case {
    const char* endpoint;
    json::Value args;
    std::string error;
  };
  const Case kErrors[] = {
      {"skills/list", json::Object{{"session_id", "nobody"}}, "session/not-found: session not found"},
      {"skills/reload", json::Object{{"session_id", "nobody"}}, "session/not-found: session not found"},
      {"skills/list", json::Object{}, "gateway/bad-request: invalid args: missing field `session_id`"},
  };
  for (const Case& c : kErrors) EXPECT_EQ(error_of(rpc(s, c.endpoint, c.args)), c.error) << c.endpoint;
  const json::Value reloaded = ok_value(rpc(s, "skills/reload", json::Object{{"session_id", id}}));
  EXPECT_TRUE(reloaded.find("reloaded")->as_bool());
  // The list now has six names but the count is 5. Five of them have a file, and customize-y-lorn
  // has none.
  EXPECT_EQ(json::to_string(reloaded), R"({"count":5,"reloaded":true})");

  // Each call needs a request id of its own, since a repeated one could be answered as a retry.
  // The text and the skill are separate members: the skill member selects what runs, and the text
  // is only what the user typed.
  auto invoke = [&](const std::string& request, const std::string& skill, const std::string& text) {
    json::Value args = text_prompt(id, request, text);
    args.as_object().insert_or_assign("skill", skill);
    return error_of(rpc(s, "session/prompt", args));
  };
  // A skill that was skipped when listing, such as escape, gets the same answer as one that does
  // not exist. Names are case-sensitive, so "Review" does not find "review".
  EXPECT_EQ(invoke("k1", "nope", "/nope"), "gateway/bad-request: unknown skill: nope");
  EXPECT_EQ(invoke("k2", "escape", "/escape"), "gateway/bad-request: unknown skill: escape");
  EXPECT_EQ(invoke("k3", "Review", "/Review"), "gateway/bad-request: unknown skill: Review");
  EXPECT_EQ(invoke("k4", "blank", "/blank"), "gateway/bad-request: skill 'blank' has an empty instruction body");
  EXPECT_EQ(invoke("k5", "review", "/review check the diff"), "");
  // Only k5 was accepted, so the turn that ends here is the one that ran the review skill.
  ASSERT_TRUE(wait_for(s, id, turn_ended));
  EXPECT_EQ(s.stop().status, 0);

  // The turn's request carried the rendered skill after the user's text.
  const std::vector<std::string> bodies = h.turn_bodies();
  ASSERT_FALSE(bodies.empty());
  const std::string& body = bodies.back();
  // The typed text has to come before the rendered skill. In the skill, {workspace} has been
  // replaced by the resolved workspace path, and the model is also told the folder the skill was
  // read from.
  const size_t user_text = body.find("/review check the diff");
  const size_t rendered = body.find("Workspace review of " + ws + ".");
  EXPECT_NE(user_text, std::string::npos) << body;
  EXPECT_NE(rendered, std::string::npos) << body;
  EXPECT_LT(user_text, rendered);
  EXPECT_NE(body.find("Base directory for this skill: " + ws + "/.ylorn/skills/review"), std::string::npos);
  EXPECT_EQ(body.find("PRIVATE KEY"), std::string::npos);
  // The title comes from the text after the skill's name.
  EXPECT_EQ(log_lines_with(h, {R"("session_rename")", R"("source":"fallback")", "check the diff"}), 1u);
  // The command itself must not show up in any rename entry.
  EXPECT_EQ(log_lines_with(h, {R"("session_rename")", "/review"}), 0u);
}

// The first server creates a session and logs at debug level; the second meets that session's log
// while another process holds its lock. Every call that would write to the session must then
// report busy, and must work again once the lock is gone.
TEST(RpcSessions, LogHeldByAnotherProcessIsBusyAndArgsStayOutOfTheLog) {
  ScriptedHome h;
  const std::string marker = "MARKER-5f1c2e";
  {
    // The debug filter makes the server log each dispatch. At a quieter level the marker could be
    // missing simply because nothing was logged.
    ServeStart debug;
    debug.log_filter = "debug";
    ServeProcess s(h, debug);
    ASSERT_TRUE(s.ready()) << s.ready_error();
    ok_value(rpc(s, "session/create", json::Object{{"session_id", "held"}}));
    EXPECT_EQ(error_of(rpc(s, "session/rename", json::Object{{"session_id", "held"}, {"title", "Held"}})), "");
    EXPECT_EQ(error_of(rpc(s, "nope", json::Object{{"secret", marker}})),
              "gateway/bad-request: unknown endpoint: nope");
    EXPECT_FALSE(listed(s, "held").is_null());  // the list keeps the id it was created with
    const testing::Ran end = s.stop();
    EXPECT_EQ(end.status, 0);
    // This line proves that dispatches were logged at all, which gives the next check its meaning:
    // the call is recorded, but its arguments are not.
    EXPECT_NE(end.err.find("rpc_unary dispatch"), std::string::npos);
    EXPECT_EQ(end.err.find(marker), std::string::npos);
  }
  // The home holds one session, so the first log file must be its log.
  ASSERT_EQ(log_files(h).size(), 1u);
  // The += adds to the file name and keeps its extension, so the lock lies beside the log under
  // the log's full name plus ".lock".
  fs::path lock = log_files(h)[0];
  lock += ".lock";
  // The lock is taken before the second server starts, so that server cannot get it first. The
  // returned pid also serves as a process group id in the kill below, which reaches the holder's
  // children as well.
  const pid_t holder = hold_lock(lock);
  ServeProcess t(h);
  ASSERT_TRUE(t.ready()) << t.ready_error();
  const std::string busy =
      "session/busy: session is held by another Y-Lorn process \u2014 close that app (or wait for "
      "its idle eviction) before resuming the session here";
  // Prompt, rename and delete all have to open the log for writing, so all three must give the
  // same answer.
  EXPECT_EQ(error_of(rpc(t, "session/prompt", text_prompt("held", "p1", "hi"))), busy);
  EXPECT_EQ(error_of(rpc(t, "session/rename", json::Object{{"session_id", "held"}, {"title", "x"}})), busy);
  EXPECT_EQ(error_of(rpc(t, "session/delete", json::Object{{"session_id", "held"}})), busy);
  ::kill(-holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  // The group's sleep may keep the lock a moment after flock is reaped:
  // a blocking take of our own returns once it is gone.
  const std::string wait_free = "flock '" + lock.string() + "' true";
  ASSERT_EQ(std::system(wait_free.c_str()), 0);
  // Its entries stayed: it is still listed under the id it was created with.
  EXPECT_FALSE(listed(t, "held").is_null());
  // The server that has just refused this delete now carries it out, so a busy session is tried
  // afresh on each call.
  EXPECT_EQ(json::to_string(ok_value(rpc(t, "session/delete", json::Object{{"session_id", "held"}}))),
            R"({"deleted_from_disk":true,"session_id":"held"})");
}

// The server is killed with one turn stalled and two prompts queued. Eight clients then write to
// the restarted server at once, and the log shows whether the old prompts still went first and
// were used once each.
TEST(RpcSessions, KilledServerRestoresQueuedPromptsOnceBeforeNewOnes) {
  ScriptedHome h;
  answer_titles(h, 8);
  // The first turn writes a todo list, then stalls with two prompts queued.
  h.provider.when_body_contains("start work", ScriptedReply().tool_call(
      "c1", "todo_write", {R"({"todos":[{"content":"step one","status":"in_progress"}]})"}));
  // This answers the second call of the turn: the first gets the tool call, and the request that
  // reports its result holds "step one". The stall keeps the turn open, so q1 and q2 have to wait
  // in the queue.
  h.provider.when_body_contains("step one", ScriptedReply().text("working").stall());
  {
    ServeProcess s(h);
    ASSERT_TRUE(s.ready()) << s.ready_error();
    ok_value(rpc(s, "session/create", json::Object{{"session_id", "work"}}));
    ok_value(rpc(s, "session/prompt", text_prompt("work", "p0", "start work")));
    ASSERT_TRUE(wait_for(s, "work", is_running));
    ok_value(rpc(s, "session/prompt", text_prompt("work", "q1", "queued one")));
    ok_value(rpc(s, "session/prompt", text_prompt("work", "q2", "queued two")));
    // Both pushes and the todo list reached the file, and the turn stalls,
    // before the kill.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // A killed process cannot finish its writing, so the test waits until the log file itself
    // holds both entries. The second model call shows that the turn has reached its stall. After
    // 60 seconds the loop gives up and the assertion below reports it.
    while ((log_lines_with(h, {R"("queue_push")", R"("item_id":"q2")"}) == 0 ||
            log_lines_with(h, {R"("todo_update")", "step one"}) == 0 || h.turn_bodies().size() < 2) &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(log_lines_with(h, {R"("todo_update")", "step one"}), 1u);
    s.send_signal(SIGKILL);
    // The process must be gone before the next server starts, since both use the same session log.
    s.wait();
  }
  // These replies are not tied to any text. At most ten prompts are left, two old and eight new,
  // so twelve cover even one turn for each, however the server groups them.
  for (int i = 0; i < 12; ++i) h.provider.enqueue(ScriptedReply().text("done"));
  ServeProcess t(h);
  ASSERT_TRUE(t.ready()) << t.ready_error();
  std::vector<std::thread> prompts;
  std::vector<std::string> answers(8);
  for (int i = 0; i < 8; ++i) {
    prompts.emplace_back([&, i] {
      answers[i] = error_of(rpc(t, "session/prompt", text_prompt("work", "n" + std::to_string(i), "new " + std::to_string(i))));
    });
  }
  for (auto& p : prompts) p.join();
  for (const std::string& a : answers) EXPECT_EQ(a, "");
  // The search text stops before the digit, so it counts n0 to n7 together. The wait is over when
  // all eight are in the log and a turn has ended after that.
  ASSERT_TRUE(wait_for_turn_end_after(t, "work", [&] { return log_lines_with(h, {R"("rpc_id":"n)"}) == 8; }))
      << json::to_string(listed(t, "work")) << "\n" << h.turn_bodies().size() << " model calls; the last: "
      << (h.turn_bodies().empty() ? "" : h.turn_bodies().back().substr(0, 3000)) << "\n" << t.err_so_far();
  EXPECT_EQ(t.stop().status, 0);

  // Each old prompt became one message, and both before any new one.
  EXPECT_EQ(log_lines_with(h, {R"("rpc_id":"q1")"}), 1u);
  EXPECT_EQ(log_lines_with(h, {R"("rpc_id":"q2")"}), 1u);
  std::vector<std::string> order;
  ASSERT_EQ(log_files(h).size(), 1u);
  std::ifstream in(log_files(h)[0]);
  for (std::string line; std::getline(in, line);) {
    // The id is matched without its closing quote, so "n" stands for all the new prompts, whose
    // order among themselves is not fixed.
    for (const char* id : {"q1", "q2", "n"}) {
      if (line.find(std::string(R"("rpc_id":")") + id) != std::string::npos) order.push_back(id);
    }
  }
  ASSERT_GE(order.size(), 3u);
  EXPECT_EQ(order[0], "q1");
  EXPECT_EQ(order[1], "q2");
  // The first model call after the restart was the first old prompt's.
  const std::vector<std::string> bodies = h.turn_bodies();
  // The first two bodies belong to the killed server: the call answered with the tool call and the
  // one that stalled. Index 2 is therefore the first call after the restart.
  ASSERT_GE(bodies.size(), 3u);
  EXPECT_NE(bodies[2].find("queued one"), std::string::npos);
}

// A prompt queued when the server was killed runs once the server is back,
// without a client opening its session; a session that owes nothing (the
// control) is left as it was.
TEST(RpcSessions, PromptsACrashLeftQueuedRunWithoutAClient) {
  ScriptedHome h;
  answer_titles(h, 4);
  h.provider.when_body_contains("start work", ScriptedReply().text("working").stall());
  h.provider.when_body_contains("all done", ScriptedReply().text("idle answer"));
  {
    ServeProcess s(h);
    ASSERT_TRUE(s.ready()) << s.ready_error();
    // The control session: it finishes its only turn before the kill, so it has nothing left to
    // run afterwards.
    ok_value(rpc(s, "session/create", json::Object{{"session_id", "idle"}}));
    ok_value(rpc(s, "session/prompt", text_prompt("idle", "i1", "all done")));
    ASSERT_TRUE(wait_for_turn_end_after(s, "idle", [&] { return log_lines_with(h, {R"("rpc_id":"i1")"}) == 1; }));
    ok_value(rpc(s, "session/create", json::Object{{"session_id", "work"}}));
    ok_value(rpc(s, "session/prompt", text_prompt("work", "p0", "start work")));
    ASSERT_TRUE(wait_for(s, "work", is_running));
    ok_value(rpc(s, "session/prompt", text_prompt("work", "q1", "queued one")));
    // Two turn requests are expected by now, one for the idle session's answer and one for the
    // stalled work turn. The queue entry must be in the file as well, because only what is written
    // there survives the kill.
    ASSERT_TRUE(testing::eventually([&] {
      return log_lines_with(h, {R"("queue_push")", R"("item_id":"q1")"}) == 1 && h.turn_bodies().size() >= 2;
    }));
    s.send_signal(SIGKILL);
    s.wait();
  }
  // The copies are taken between the two servers, when neither is running, so any later difference
  // was made by the second one.
  std::map<fs::path, std::string> before;
  for (const fs::path& p : log_files(h)) before[p] = testing::slurp(p);
  h.provider.when_body_contains("queued one", ScriptedReply().text("done"));
  ServeProcess t(h);
  ASSERT_TRUE(t.ready()) << t.ready_error();
  // Nothing is sent to the new server before or during this wait. One completed turn was already
  // logged by the idle session, so the second has to come from the queued prompt.
  ASSERT_TRUE(testing::eventually([&] {
    return log_lines_with(h, {R"("rpc_id":"q1")"}) == 1 && log_lines_with(h, {R"("turn_end")", R"("completed")"}) >= 2;
  })) << t.err_so_far();
  EXPECT_EQ(t.stop().status, 0);
  EXPECT_EQ(log_lines_with(h, {R"("rpc_id":"q1")"}), 1u);
  size_t unchanged = 0;
  // The count is tested before the lookup because the [] of a map would add an empty entry for a
  // file that was not there before. The log of "work" has grown, so only one file can still be
  // equal.
  for (const fs::path& p : log_files(h)) unchanged += before.count(p) && before[p] == testing::slurp(p) ? 1 : 0;
  EXPECT_EQ(unchanged, 1u);  // the idle session's log
}

}  // namespace
}  // namespace brelm::rpc
