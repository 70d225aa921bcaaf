/*
 * Exercises the server's request layer in two ways. Pure functions are called directly: rebuilding
 * a prompt queue from log records, ordering session summaries, matching method names, scanning and
 * merging skill files in a temporary directory, and normalizing a working directory. The approval,
 * question and create tests instead send a method name and JSON arguments through dispatch on a
 * one-worker runtime and compare the reply. Approval and question tests also hold the receiving
 * end of a oneshot channel, so they check both what the client is told and what the waiting call
 * gets. Error texts are compared in full, so rewording a message means changing it here too.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "base/test_files.h"

#include "agent_tools/questions.h"
#include "async/oneshot.h"
#include "async/runtime.h"
#include "derive/projections.h"
#include "derive/test_log.h"
#include "server/state.h"
#include "tools/approval_hub.h"
#include "rpc/dispatch.h"
#include "rpc/live.h"
#include "rpc/summaries.h"
#include "rpc/skills.h"

namespace brelm::rpc {
namespace {

namespace sl = session_log;
using derive::test::LogBuilder;

// Wraps the text in a single content block, which lets the queue tests compare an item's content
// with a one-element vector.
sl::QueuePush push(std::string id, std::string text) {
  return sl::QueuePush{std::move(id), {protocol::content::ContentBlock::text(std::move(text))}};
}

// Keeps the order of the items, so a comparison on the result checks queue order as well as
// membership.
std::vector<std::string> ids_of(const std::vector<protocol::SessionQueuedItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.item_id);
  return out;
}

// Replays short logs through owed_prompts and checks what is still owed. Records are matched by
// item id, so the id carried by a later message, edit or removal decides which push it affects.
TEST(ReconstructQueue, DeliveredEditedAndRemovedItems) {
  LogBuilder delivered;
  delivered.add(push("A", "a"));
  delivered.add(push("B", "b"));
  protocol::Message taken = derive::test::user("a");
  // The message's rpc_id ties it to the queued item. With A delivered under that id, B alone is
  // still owed, even though both were pushed.
  taken.rpc_id = "A";
  delivered.add(std::move(taken));
  EXPECT_EQ(ids_of(derive::owed_prompts(delivered.records())), std::vector<std::string>{"B"});

  LogBuilder edited;
  edited.add(push("A", "old"));
  edited.add(sl::QueueEdit{"A", {protocol::content::ContentBlock::text("new")}});
  // B was never pushed in this log, so its removal has to be harmless. C is pushed and then
  // removed, which leaves just A, carrying its edited text.
  edited.add(sl::QueueRemove{"B"});
  edited.add(push("C", "c"));
  edited.add(sl::QueueRemove{"C"});
  const auto queue = derive::owed_prompts(edited.records());
  // A fatal assertion, because the lines below index queue[0] and must not run on an empty result.
  ASSERT_EQ(ids_of(queue), std::vector<std::string>{"A"});
  EXPECT_EQ(queue[0].content, (std::vector{protocol::content::ContentBlock::text("new")}));
  EXPECT_FALSE(queue[0].is_steer);

  // Owed past a turn the user interrupted: waiting for the user. A turn a
  // dying process cut, or a completed one, marks nothing.
  LogBuilder held;
  held.add(push("A", "a"));
  held.add(push("B", "b"));
  held.add(sl::TurnEnd{1, "interrupted", std::nullopt});
  held.add(push("C", "c"));
  // The third field is what sets this end apart from turn 1: same reason, but with true it leaves
  // C unmarked. A and B keep the mark they got from turn 1, and the completed turn 3 neither
  // clears it nor marks D, giving true, true, false, false.
  held.add(sl::TurnEnd{2, "interrupted", true});
  held.add(push("D", "d"));
  held.add(sl::TurnEnd{3, "completed", std::nullopt});
  std::vector<bool> waiting;
  for (const auto& item : derive::owed_prompts(held.records())) waiting.push_back(item.waiting);
  EXPECT_EQ(waiting, (std::vector<bool>{true, true, false, false}));
}

// The sort key is the update time, or the creation time when there was no update. Equal times fall
// back to ascending id.
TEST(SessionSummaries, NewestFirstThenIdBytes) {
  auto summary = [](std::string id, int64_t created, std::optional<int64_t> updated) {
    protocol::SessionSummary s;
    s.session_id = std::move(id);
    s.created_at = created;
    s.updated_at = updated;
    return s;
  };
  // Sorting by creation time alone would put "old" (10) ahead of the others (1). With the fallback
  // the keys are 50, 50, 50, 10 and 90, so "new" leads and "old" comes last. The three ties are
  // given out of order to exercise the id comparison, where "a" precedes its extension "ab".
  std::vector<protocol::SessionSummary> list{summary("b", 1, 50), summary("ab", 1, 50),
                                             summary("a", 1, 50), summary("old", 10, std::nullopt),
                                             summary("new", 1, 90)};
  sort_session_summaries(list);
  std::vector<std::string> order;
  for (const auto& s : list) order.push_back(s.session_id);
  EXPECT_EQ(order, (std::vector<std::string>{"new", "a", "ab", "b", "old"}));
}

TEST(Dispatch, MethodNamesAreExact) {
  EXPECT_TRUE(is_method_name("session/prompt"));
  EXPECT_TRUE(is_method_name("mcp/auth/complete"));
  // Near misses: a capital, a trailing space, a trailing slash and the empty string, so no
  // trimming or case folding may be applied. The last two are well-formed names that
  // is_method_name must still refuse.
  for (const char* name : {"Session/prompt", "session/prompt ", "session/prompt/", "",
                           "session/follow", "session/state"}) {
    EXPECT_FALSE(is_method_name(name)) << name;
  }
}

using base::test::write_file;

// What counts as a skill in one root, and its fields.
TEST(SkillScan, EntriesOfOneRoot) {
  namespace fs = std::filesystem;
  base::test::TempDir tmp;
  const fs::path ws = tmp.path() / "ws";
  const fs::path root = ws / ".ylorn" / "skills";
  // The value TRUE in capitals counts as true, while the "yes" in quiet.md below does not and
  // turns the flag off.
  write_file(root / "review" / "SKILL.md", "---\nname: review\nwhenToUse: diffs\nmodelInvocable: TRUE\n---\nRead it.");
  write_file(root / "flat.md", "# Title\n\nFirst line.\nmore");
  write_file(root / "quiet.md", "---\nmodelInvocable: yes\n---\n");   // empty body: still listed
  write_file(root / "Zed.md", "upper case sorts first");
  write_file(root / "notes" / "README.md", "no SKILL.md here");
  write_file(root / "LOUD.MD", "capital extension");
  write_file(root / ".md", "no stem");
  write_file(root / "plain.txt", "not markdown");
  // The size limit is inclusive: a file of exactly kMaxSkillFileBytes is listed and one byte more
  // drops it. With no front matter, this skill takes its name from its directory.
  write_file(root / "exact" / "SKILL.md", std::string(agent_tools::kMaxSkillFileBytes, 'x'));
  write_file(root / "big" / "SKILL.md", std::string(agent_tools::kMaxSkillFileBytes + 1, 'x'));
  write_file(tmp.path() / "outside.md", "a file of another tree");
  // The target lies outside both the skill root and the workspace, so this link must not yield a
  // skill, unlike the alias link below.
  fs::create_symlink(tmp.path() / "outside.md", root / "escape.md");
  fs::create_directory_symlink(root / "review", root / "alias");  // a link that stays inside
  // A FIFO with a matching extension. An ordinary blocking open for reading would wait for a
  // writer that never comes, so a scan that opened it that way would hang the test.
  ASSERT_EQ(::mkfifo((root / "pipe.md").c_str(), 0600), 0);

  const std::vector<SkillRoot> roots = session_skill_roots(ws, tmp.path() / "home", nullptr);
  std::vector<std::string> names;
  for (const ScannedSkill& s : scan_skills(roots[0])) names.push_back(s.entry.name);
  // Names are in byte order, which puts the capital Z before lower case. "review" appears twice
  // because the alias directory leads to the same SKILL.md, whose front matter supplies the name.
  // A scan of one root therefore doesn't remove duplicates.
  EXPECT_EQ(names, (std::vector<std::string>{"Zed", "exact", "flat", "quiet", "review", "review"}));

  const auto found = find_skill(roots, "flat");
  ASSERT_TRUE(found);
  // Without front matter the name is the file stem, the description is the first text line after
  // the heading, and the skill is model-invocable by default. The body checked next is the whole
  // file, heading included.
  EXPECT_EQ(found->entry, (protocol::SkillEntry{(root / "flat.md").string(), "flat", "First line.",
                                                std::nullopt, true}));
  EXPECT_EQ(found->body, "# Title\n\nFirst line.\nmore");
  const auto review = find_skill(roots, "review");
  ASSERT_TRUE(review);
  EXPECT_EQ(review->entry.when_to_use, "diffs");
  EXPECT_TRUE(review->entry.model_invocable);
  EXPECT_FALSE(find_skill(roots, "quiet")->entry.model_invocable);
  EXPECT_EQ(find_skill(roots, "escape"), std::nullopt);
  EXPECT_EQ(find_skill(roots, "Review"), std::nullopt);  // exact case

  // With the workspace itself under a sensitive root, nothing of it is read.
  const std::vector<SkillRoot> fenced = session_skill_roots(ws, tmp.path() / "home", std::make_shared<const base::PlaceSet>(std::vector<fs::path>{ws}));
  EXPECT_TRUE(scan_skills(fenced[0]).empty());
}

// The built-ins, then the workspace layer, then the user layer: a later
// layer replaces an earlier skill of its name in place.
TEST(SkillScan, LayersMergeByName) {
  namespace fs = std::filesystem;
  base::test::TempDir tmp;
  const fs::path ws = tmp.path() / "ws";
  const fs::path home = tmp.path() / "home";
  const std::string builtin = agent_tools::builtin_skill_name();
  write_file(ws / ".ylorn" / "skills" / "shared.md", "workspace text");
  write_file(ws / ".ylorn" / "skills" / "only-ws.md", "ws");
  write_file(home / "skills" / "shared.md", "home text");
  write_file(home / "skills" / (builtin + ".md"), "my own customize");
  // The user layer is the user's own: a link out of it is followed.
  write_file(tmp.path() / "kept" / "linked.md", "linked text");
  fs::create_symlink(tmp.path() / "kept" / "linked.md", home / "skills" / "linked.md");

  // The same roots feed both merge_skills and find_skill, so the list and the lookup must agree on
  // which layer wins for "shared".
  const std::vector<SkillRoot> roots = session_skill_roots(ws, home, nullptr);
  std::vector<std::pair<std::string, std::optional<std::string>>> listed;
  for (const protocol::SkillEntry& e : merge_skills(roots)) listed.emplace_back(e.name, e.path);
  // "linked" exists just in the user layer yet stands before the workspace's "only-ws", so this
  // order is not layer by layer. The path given for it is that of the link in the home directory,
  // not of the file it points to.
  EXPECT_EQ(listed, (decltype(listed){
                        {builtin, (home / "skills" / (builtin + ".md")).string()},
                        {"linked", (home / "skills" / "linked.md").string()},
                        {"only-ws", (ws / ".ylorn" / "skills" / "only-ws.md").string()},
                        {"shared", (home / "skills" / "shared.md").string()},
                    }));
  EXPECT_EQ(find_skill(roots, "shared")->body, "home text");

  // No roots at all: the built-ins alone, without a path.
  const auto bare = merge_skills(session_skill_roots(tmp.path() / "none", tmp.path() / "none", nullptr));
  ASSERT_EQ(bare.size(), agent_tools::builtin_skills().size());
  EXPECT_EQ(bare[0].path, std::nullopt);
  EXPECT_FALSE(find_skill({}, builtin)->body.empty());
}

TEST(SessionCwd, AbsoluteBlankAndLinked) {
  // The result has two levels: the outer one is success or error, the inner one an optional path.
  // Absent and blank input both succeed with no path. An absolute path need not exist and comes
  // back as given, while a relative one is an error.
  EXPECT_EQ(*normalize_session_cwd(std::nullopt), std::nullopt);
  EXPECT_EQ(*normalize_session_cwd(" \t"), std::nullopt);
  EXPECT_EQ(*normalize_session_cwd("/no/such/dir/x"), "/no/such/dir/x");
  EXPECT_EQ(normalize_session_cwd("rel").error(),
            "cwd must be an absolute path: rel (relative paths anchor unpredictably to the "
            "server's launch directory)");
}

// A decision reaches the call that waits for it; a second one, or one for
// a call that went away, is refused by id.
TEST(Approve, DecisionsReachTheWaitingCall) {
  async::Runtime rt({.worker_threads = 1});
  tools::ApprovalHub hub;
  server::AppState state;
  // The state holds a copy of the hub, while the test registers calls on the local one. This works
  // only if copies share their pending calls; otherwise dispatch would answer that the id is
  // unknown.
  state.approval_hub = std::make_shared<const tools::ApprovalHub>(hub);
  auto approve = [&](json::Value args) {
    return rt.block_on(dispatch("session/approve", std::nullopt, std::move(args), state));
  };
  struct Case {
    const char* id;
    json::Value decision;
    tools::ApprovalResponse delivered;
  };
  // Just the exact string "allow" approves. Any other string, even a bare "deny", becomes a denial
  // that quotes it, and an object with a "deny" member passes its text on as the reason, even when
  // empty.
  const Case kCases[] = {
      {"a-allow", "allow", tools::ApprovalResponse::allow()},
      {"a-case", "Allow", tools::ApprovalResponse::deny("unexpected decision: Allow")},
      {"a-deny", "deny", tools::ApprovalResponse::deny("unexpected decision: deny")},
      {"a-reason", json::Object{{"deny", "not now"}}, tools::ApprovalResponse::deny("not now")},
      {"a-empty", json::Object{{"deny", ""}}, tools::ApprovalResponse::deny("")},
  };
  for (const Case& c : kCases) {
    auto [tx, rx] = async::oneshot_channel<tools::ApprovalResponse>();
    ASSERT_TRUE(hub.register_pending(c.id, "s", std::move(tx)));
    const auto reply = approve(json::Object{{"approval_id", c.id}, {"decision", c.decision}});
    ASSERT_TRUE(reply.is_ok()) << c.id << ": " << reply.error().message;
    // The reply is the same for approvals and denials: it acknowledges that the decision was
    // delivered, not that the call may go ahead.
    EXPECT_EQ(json::to_string(reply.ok_value()), R"({"accepted":true})");
    // Doesn't wait, so the response must already be in the channel by the time dispatch has
    // replied.
    auto got = rx.try_recv();
    ASSERT_TRUE(got) << c.id;
    EXPECT_EQ(*got, c.delivered) << c.id;
    // Sends the arguments by position instead of by name, so this also checks the array form. The
    // id must be remembered after it is settled, or the error would be the one for an unknown id.
    EXPECT_EQ(approve(json::Array{c.id, "allow"}).error().message,
              std::string("duplicate decision for approval: ") + c.id);
  }
  {
    // The sender moves into the hub but the receiver dies with this block, so the hub is left with
    // an entry nobody listens to. Deciding it gives a different error from an id that was never
    // registered.
    auto [tx, rx] = async::oneshot_channel<tools::ApprovalResponse>();
    ASSERT_TRUE(hub.register_pending("a-gone", "s", std::move(tx)));
  }  // the waiting call went away
  EXPECT_EQ(approve(json::Object{{"approval_id", "a-gone"}, {"decision", "allow"}}).error().message,
            "approval expired or was cancelled before it was decided: a-gone");
  EXPECT_EQ(approve(json::Object{{"approval_id", "a-never"}, {"decision", "allow"}}).error().message,
            "unknown approval id: a-never");
  // The id "x" isn't registered, yet the error is about the shape of the decision, so arguments
  // are checked before the id is looked up.
  for (json::Value bad : {json::Value(true), json::Value(json::Array{}), json::Value(json::Object{})}) {
    EXPECT_EQ(approve(json::Object{{"approval_id", "x"}, {"decision", bad}}).error().message,
              "invalid approve args: member `decision`: data did not match any variant of untagged enum ApproveDecision");
  }
}

TEST(Questions, AnswerAndDismissSettleOnce) {
  async::Runtime rt({.worker_threads = 1});
  agent_tools::QuestionHub hub;
  server::AppState state;
  state.question_hub = std::make_shared<const agent_tools::QuestionHub>(hub);
  auto call = [&](const char* method, json::Value args) {
    return rt.block_on(dispatch(method, std::nullopt, std::move(args), state));
  };
  auto [answered_tx, answered_rx] = async::oneshot_channel<agent_tools::QuestionReply>();
  ASSERT_TRUE(hub.register_pending("q-1", "s", std::move(answered_tx)));
  // A mixed array with a null in it, kept in a variable so that what arrives can be compared with
  // what was sent.
  const json::Value answer = json::Array{1, json::Value(), "x"};
  EXPECT_TRUE(call("session/answer-question", json::Object{{"question_id", "q-1"}, {"answer", answer}}).is_ok());
  auto got = answered_rx.try_recv();
  ASSERT_TRUE(got && got->result);
  EXPECT_EQ(*got->result, answer);  // passed on unchanged

  auto [dismissed_tx, dismissed_rx] = async::oneshot_channel<agent_tools::QuestionReply>();
  ASSERT_TRUE(hub.register_pending("q-2", "s", std::move(dismissed_tx)));
  EXPECT_TRUE(call("session/cancel-question", json::Array{"q-2"}).is_ok());
  auto dismissed = dismissed_rx.try_recv();
  // A dismissal still sends a reply through the channel, but its result holds an error instead of
  // a value. The waiting call can thus tell it from an answer, even a null one.
  ASSERT_TRUE(dismissed && !dismissed->result);
  EXPECT_EQ(dismissed->result.error().kind, tools::AskError::Kind::kDismissed);
  EXPECT_EQ(dismissed->result.error().message, "the user dismissed the question to speak instead");

  // Either settlement of a settled question is a duplicate.
  EXPECT_EQ(call("session/cancel-question", json::Object{{"question_id", "q-1"}}).error().message,
            "duplicate answer for question: q-1");
  EXPECT_EQ(call("session/answer-question", json::Object{{"question_id", "q-2"}, {"answer", 1}})
                .error()
                .message,
            "duplicate answer for question: q-2");
}

// The build profile refuses sandbox modes first, then approval policies,
// and judges the configured defaults too.
TEST(Create, BuildProfileRefusals) {
  async::Runtime rt({.worker_threads = 1});
  server::AppState state;
  state.config.build_profile.allowed_sandbox_modes = {protocol::SandboxMode::kReadOnly,
                                                      protocol::SandboxMode::kWorkspaceWrite};
  state.config.build_profile.allowed_approval_policies = {protocol::ApprovalPolicy::kAsk};
  struct Case {
    json::Value args;
    const char* message;
  };
  // The second case breaks both limits and expects the sandbox message, which fixes the order of
  // the checks. The third names no sandbox mode, so it reaches the policy check only while the
  // configured default mode is an allowed one.
  const Case kCases[] = {
      {json::Object{{"sandbox_mode", "danger-full-access"}}, "sandbox mode denied by build profile"},
      {json::Object{{"sandbox_mode", "danger-full-access"}, {"approval_policy", "never"}},
       "sandbox mode denied by build profile"},
      {json::Object{{"approval_policy", "never"}}, "approval policy denied by build profile"},
  };
  for (const Case& c : kCases) {
    auto reply = rt.block_on(dispatch("session/create", std::nullopt, c.args, state));
    ASSERT_FALSE(reply.is_ok());
    EXPECT_EQ(reply.error().code, "gateway/bad-request");
    EXPECT_EQ(reply.error().message, c.message);
  }
  // Has to come after the loop: with this default in place, the third case would be refused for
  // its sandbox mode instead of its approval policy. The empty arguments below leave the default
  // as the sole cause of refusal.
  state.config.security.sandbox_mode = protocol::SandboxMode::kDangerFullAccess;  // a default it refuses
  auto reply = rt.block_on(dispatch("session/create", std::nullopt, json::Object{}, state));
  ASSERT_FALSE(reply.is_ok());
  EXPECT_EQ(reply.error().message, "sandbox mode denied by build profile");
}

}  // namespace
}  // namespace brelm::rpc
