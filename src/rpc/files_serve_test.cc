// File references, attachments and the workspace methods through the real
// `brelm serve` on loopback, on a scripted home and workspace.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/hash.h"
#include "base/test_files.h"
#include "json/value.h"
#include "json/writer.h"
#include "rpc/serve_client_test.h"
#include "tests/support/brelm_process.h"
#include "tests/support/serve_process.h"

namespace brelm::rpc {
namespace {

namespace fs = std::filesystem;
using base::test::write_file;
using testing::ScriptedHome;
using testing::ServeProcess;
using namespace serve_test;

// Returns the reply as JSON text, so one comparison covers the kind, path, score and order of the
// matches.
std::string refs(const ServeProcess& s, const std::string& session, const std::string& query) {
  return json::to_string(
      ok_value(rpc(s, "file-references/list", json::Object{{"session_id", session}, {"query", query}})));
}

// The workspace and the home hold different files, so a match shows which folder was searched.
TEST(RpcFileReferences, SessionWorkspaceHomeFallbackAndArgs) {
  ScriptedHome h;
  write_file(h.workspace / "src" / "main.rs", "fn main() {}");
  write_file(h.workspace / "README.md", "");
  write_file(h.home / "homefile.txt", "");
  ServeProcess s(h);
  ASSERT_TRUE(s.ready()) << s.ready_error();
  ok_value(rpc(s, "session/create", json::Object{{"session_id", "fr"}, {"cwd", h.workspace.string()}}));

  EXPECT_EQ(refs(s, "fr", "main"), R"([{"kind":"file","path":"src/main.rs","score":900.0}])");
  EXPECT_EQ(refs(s, "fr", "src/"), R"([{"kind":"file","path":"src/main.rs","score":0.0}])");
  // The file exists in the home, but a session with a workspace of its own must not fall back to
  // it.
  EXPECT_EQ(refs(s, "fr", "homefile"), "[]");
  // An unknown session searches the program's home.
  EXPECT_EQ(refs(s, "nobody", "homefile"), R"([{"kind":"file","path":"homefile.txt","score":900.0}])");

  struct Case {
    json::Value args;
    std::string error;
  };
  // A missing member and one of the wrong type are told apart in the message.
  const Case kErrors[] = {
      {json::Object{{"session_id", "fr"}}, "gateway/bad-request: invalid args: missing field `query`"},
      {json::Object{{"session_id", "fr"}, {"query", 7}},
       "gateway/bad-request: invalid args: member `query`: invalid type: integer `7`, expected a string"},
  };
  for (const Case& c : kErrors) {
    EXPECT_EQ(error_of(rpc(s, "file-references/list", c.args)), c.error) << json::to_string(c.args);
  }
}

// The receipt id of an upload for the session.
std::string upload(const ServeProcess& s, const std::string& session, const std::string& name,
                   const std::string& data) {
  // The session and name go into the URL without percent-encoding, so callers must pass plain
  // characters.
  const auto r = s.call("POST", "/api/session/upload-file-binary?session_id=" + session + "&name=" + name, data,
                        {{"Content-Type", "application/octet-stream"}});
  // EXPECT rather than ASSERT, because a function that returns a value cannot use ASSERT.
  EXPECT_EQ(r.status, 200) << r.body;
  auto parsed = json::Value::parse(r.body);
  return parsed ? text_of(*parsed->find("value"), "receipt_id") : "";
}

// First takes one attachment through a real prompt, then lays out files by hand so that each case
// is broken in a single way and reaches its own error.
TEST(RpcAttachments, ServedOnlyWhenReferencedAndBounded) {
  ScriptedHome h;
  answer_titles(h, 2);
  // Scripted before the server starts, so the reply is ready when the prompt's turn asks for it.
  h.provider.when_body_contains("see attached", testing::ScriptedReply().text("seen"));
  ServeProcess s(h);
  ASSERT_TRUE(s.ready()) << s.ready_error();
  ok_value(rpc(s, "session/create", json::Object{{"session_id", "at"}, {"cwd", h.workspace.string()}}));
  auto get = [&](const std::string& id) {
    return rpc(s, "session/get-attachment", json::Object{{"session_id", "at"}, {"attachment_id", id}});
  };

  // A prompt's upload is published and served.
  const std::string sent = upload(s, "at", "notes.txt", "hello");
  // The text prompt is extended with a file part that names the upload's receipt.
  json::Value prompt = text_prompt("at", "p1", "see attached");
  prompt.as_object().find("content")->as_array().push_back(
      json::Object{{"type", "file"}, {"receipt_id", sent}});
  EXPECT_EQ(error_of(rpc(s, "session/prompt", prompt)), "");
  // The attachment is read only after the turn has ended, so the check does not race the prompt's
  // own work.
  ASSERT_TRUE(wait_for(s, "at", turn_ended));
  // The receipt id serves as the attachment id. The data is the base64 form of the five bytes of
  // "hello".
  EXPECT_EQ(json::to_string(ok_value(get(sent))),
            R"({"attachment":{"id":")" + sent +
                R"(","media_type":"text/plain","name":"notes.txt","size":5},"data":"aGVsbG8="})");

  // Fixture files beside uploads that were never bound.
  const fs::path dir = h.home / "attachments" / "at";
  auto describe = [&](const std::string& id, const std::string& json) { write_file(dir / (id + ".json"), json); };
  auto desc_of = [](const std::string& id) {
    return R"({"id":")" + id + R"(","media_type":"application/octet-stream","size":1})";
  };
  // Both files are in place, but no upload of this session carries the id. The refusal must come
  // from the reference check, not from a missing file.
  write_file(dir / "ghost.json", desc_of("ghost"));
  write_file(dir / "ghost.bin", "x");
  // Uploaded but given no description. It gets past the reference check and fails at the next one,
  // with "attachment not found".
  const std::string none = upload(s, "at", "a", "1");
  const std::string no_bin = upload(s, "at", "b", "2");
  // Has a description but no data file.
  describe(no_bin, desc_of(no_bin));
  const std::string one = upload(s, "at", "c", "3");
  describe(one, desc_of(one));
  // The complete case. The upload held "3" and this file holds "A", so the later answer "QQ=="
  // shows that the data comes from the attachments folder.
  write_file(dir / (one + ".bin"), "A");
  const std::string pipe = upload(s, "at", "d", "4");
  describe(pipe, desc_of(pipe));
  // A plain open of a FIFO for reading waits for a writer, and none comes. The request has to
  // answer that there is no data instead of hanging.
  ASSERT_EQ(::mkfifo((dir / (pipe + ".bin")).c_str(), 0600), 0);
  const std::string big = upload(s, "at", "e", "5");
  describe(big, desc_of(big));
  write_file(dir / (big + ".bin"), "");
  // One byte over 100 MiB (100 * 1024 * 1024 = 104,857,600). The description claims a size of 1,
  // so the limit must be applied to the file itself. Resizing sets the length without writing the
  // bytes out here.
  fs::resize_file(dir / (big + ".bin"), 104'857'601);
  const std::string unsized = upload(s, "at", "f", "6");
  // Lacks `size`, so reading the description fails. That is reported as an internal error, not as
  // an invalid attachment.
  describe(unsized, R"({"id":"x","media_type":"a/b"})");
  write_file(dir / (unsized + ".bin"), "");

  struct Case {
    std::string id;
    std::string error;
  };
  // The id ".." would point out of the session's folder if it were joined to a path; it is refused
  // as unreferenced, like any id the session does not know.
  const Case kCases[] = {
      {"ghost", "session/attachment-invalid: attachment not referenced by this session"},
      {"..", "session/attachment-invalid: attachment not referenced by this session"},
      {none, "session/attachment-invalid: attachment not found"},
      {no_bin, "session/attachment-invalid: attachment data not found"},
      {pipe, "session/attachment-invalid: attachment data not found"},
      {big, "session/attachment-invalid: attachment data too large"},
  };
  for (const Case& c : kCases) EXPECT_EQ(error_of(get(c.id)), c.error) << c.id;
  EXPECT_EQ(text_of(ok_value(get(one)), "data"), "QQ==");
  EXPECT_TRUE(error_of(get(unsized)).starts_with(
      "gateway/internal: failed to parse attachment metadata: missing field `size`"))
      << error_of(get(unsized));
  // The attachment exists for another session, yet the unknown session is what gets reported.
  EXPECT_EQ(error_of(rpc(s, "session/get-attachment", json::Object{{"session_id", "nobody"}, {"attachment_id", one}})),
            "session/not-found: session not found");
  EXPECT_EQ(error_of(rpc(s, "session/get-attachment", json::Object{{"session_id", "at"}})),
            "gateway/bad-request: invalid args: missing field `attachment_id`");
}

// A delete takes the session's uploads with it (receipts, attachments and
// the contents nobody else names), so a session created again under its id
// cannot attach the old files; an upload for an id that names no session is
// refused. The control: another session's upload of the same content stays
// and still resolves.
TEST(RpcUploads, ADeleteTakesTheSessionsUploadsAndAStrayIdIsRefused) {
  ScriptedHome h;
  answer_titles(h, 3);
  // One reply for each of the two prompts that are accepted: the first in `up` and the last in
  // `keep`.
  for (int i = 0; i < 2; ++i) h.provider.when_body_contains("see attached", testing::ScriptedReply().text("seen"));
  ServeProcess s(h);
  ASSERT_TRUE(s.ready()) << s.ready_error();
  for (const char* id : {"up", "keep"}) {
    ok_value(rpc(s, "session/create", json::Object{{"session_id", id}, {"cwd", h.workspace.string()}}));
  }
  // Returns the raw reply, because the callers expect success in some cases and a refusal in
  // others.
  auto attach = [&](const std::string& session, const std::string& request, const std::string& receipt) {
    json::Value prompt = text_prompt(session, request, "see attached");
    prompt.as_object().find("content")->as_array().push_back(
        json::Object{{"type", "file"}, {"receipt_id", receipt}});
    return rpc(s, "session/prompt", prompt);
  };
  // Four uploads, three contents: one attached to a prompt, one never attached, and one uploaded
  // by both sessions.
  const std::string secret = upload(s, "up", "secret.txt", "the deleted conversation's file");
  const std::string loose = upload(s, "up", "loose.txt", "never attached");
  const std::string shared_up = upload(s, "up", "shared.txt", "in both sessions");
  const std::string shared_keep = upload(s, "keep", "shared.txt", "in both sessions");
  EXPECT_EQ(error_of(attach("up", "p1", secret)), "");
  ASSERT_TRUE(wait_for(s, "up", turn_ended));
  const fs::path uploads = h.home / "uploads";
  // Contents are stored under their SHA-256, in a folder named by the first two hex digits. Equal
  // uploads therefore share one object, whatever their session or file name.
  auto object = [&](const std::string& data) {
    const std::string digest = base::sha256_hex(data);
    return uploads / "objects" / digest.substr(0, 2) / digest;
  };
  // Makes sure the files are there before the delete; otherwise the checks that they are gone
  // would prove nothing.
  ASSERT_TRUE(fs::exists(h.home / "attachments" / "up" / (secret + ".bin")));
  ASSERT_TRUE(fs::exists(object("the deleted conversation's file")));

  const auto stray = s.call("POST", "/api/session/upload-file-binary?session_id=nobody&name=x", "data",
                            {{"Content-Type", "application/octet-stream"}});
  EXPECT_EQ(stray.status, 404);
  EXPECT_EQ(stray.body, R"({"error":{"code":"session/not-found","message":"session not found"},"ok":false})");
  // A refused upload must not leave a folder behind for the unknown id.
  EXPECT_FALSE(fs::exists(uploads / "nobody"));

  ok_value(rpc(s, "session/delete", json::Object{{"session_id", "up"}}));
  EXPECT_FALSE(fs::exists(uploads / "up"));
  EXPECT_FALSE(fs::exists(h.home / "attachments" / "up"));
  EXPECT_FALSE(fs::exists(object("the deleted conversation's file")));
  EXPECT_FALSE(fs::exists(object("never attached")));
  // The object is still named by the upload in `keep`, so deleting `up` must leave it.
  EXPECT_TRUE(fs::exists(object("in both sessions")));
  // Once deleted, the id is treated like one that never existed.
  const auto stray_again = s.call("POST", "/api/session/upload-file-binary?session_id=up&name=x", "data",
                                  {{"Content-Type", "application/octet-stream"}});
  EXPECT_EQ(stray_again.status, 404);

  ok_value(rpc(s, "session/create", json::Object{{"session_id", "up"}, {"cwd", h.workspace.string()}}));
  // `shared_up` is refused although its content is still stored: the right to attach comes from
  // the session's receipt, not from the content.
  for (const std::string& old : {secret, loose, shared_up}) {
    EXPECT_EQ(error_of(attach("up", "p2", old)),
              "gateway/bad-request: file receipt '" + old + "' was not uploaded for this session");
  }
  EXPECT_EQ(error_of(attach("keep", "k1", shared_keep)), "");
  ASSERT_TRUE(wait_for(s, "keep", turn_ended));
  // Looks for the file name in what the model was sent. The first hit ends the test as passed, so
  // a check added below this loop would not run.
  for (const std::string& body : h.turn_bodies()) {
    if (body.find("shared.txt") != std::string::npos) return;
  }
  ADD_FAILURE() << "the kept session's file never reached the model: " << h.turn_bodies().back();
}

// Keeps the order of the reply, which the add and remove checks compare.
std::vector<std::string> item_paths(const json::Value& value) {
  std::vector<std::string> out;
  for (const json::Value& item : value.find("items")->as_array()) out.push_back(text_of(item, "path"));
  return out;
}

// Covers the list's life in order: seeding, refused adds, rename and remove, adds in parallel, and
// a restart. Each part starts from the list the one before it left behind.
TEST(RpcWorkspaces, BootstrapAddRemoveRenameAndConcurrentAdds) {
  ScriptedHome h;
  // The list stores real paths. If the temporary folder is itself reached through a link,
  // comparing uncanonical paths would fail.
  const fs::path a = fs::canonical(h.tmp.path()) / "a";
  const fs::path b = fs::canonical(h.tmp.path()) / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  {
    // The inner scope ends this server before the list file is removed, so it cannot write the
    // file back.
    ServeProcess s(h);
    ASSERT_TRUE(s.ready()) << s.ready_error();
    int n = 0;
    // Three sessions over two folders: `a` is used twice but must be seeded once.
    for (const fs::path& cwd : {a, b, a}) {
      ok_value(rpc(s, "session/create",
                   json::Object{{"session_id", "s" + std::to_string(n++)}, {"cwd", cwd.string()}}));
    }
    EXPECT_EQ(s.stop().status, 0);
  }
  // A fresh list (as before any change) is seeded once from the sessions.
  fs::remove(h.home / "workspaces.json");
  ServeProcess s(h);
  ASSERT_TRUE(s.ready()) << s.ready_error();
  const json::Value seeded = ok_value(rpc(s, "workspace/list", json::Value()));
  std::vector<std::string> seeded_paths = item_paths(seeded);
  // Sorted because the order of seeding is not part of this check.
  std::sort(seeded_paths.begin(), seeded_paths.end());
  ASSERT_EQ(seeded_paths, (std::vector<std::string>{a.string(), b.string()}));
  const auto& items = seeded.find("items")->as_array();
  // The two values come from different items, so their being equal shows that the seeding gives
  // all rows one timestamp.
  EXPECT_EQ(json::to_string(*items[0].find("added_at")), json::to_string(*items[1].find("last_used_at")));
  EXPECT_EQ(text_of(items[0], "name"), fs::path(text_of(items[0], "path")).filename().string());
  EXPECT_NE(base::test::read_file(h.home / "workspaces.json").find(R"("initialized": true)"), std::string::npos);
  // A second call returns the same list, times included: listing does not seed again or touch the
  // entries.
  EXPECT_EQ(json::to_string(ok_value(rpc(s, "workspace/list", json::Value()))), json::to_string(seeded));

  const fs::path file = h.tmp.path() / "plain.txt";
  write_file(file, "");
  fs::create_directory_symlink(b, h.tmp.path() / "b-link");
  struct Case {
    std::string path;
    std::string error;
  };
  // "~/x" counts as relative, as no tilde is expanded. The last path has a NUL after a valid
  // folder; cut at the NUL it would be accepted as `a`, so the refusal shows that the full string
  // is judged. The explicit length 3 is what keeps the NUL in the literal.
  const Case kAddErrors[] = {
      {"projects/x", "gateway/bad-request: path must be absolute: projects/x"},
      {"", "gateway/bad-request: path must be absolute: "},
      {"~/x", "gateway/bad-request: path must be absolute: ~/x"},
      {file.string(), "gateway/bad-request: not a readable directory: " + file.string()},
      {"/no/such/dir", "gateway/bad-request: not a readable directory: /no/such/dir"},
      {a.string() + std::string("\0/x", 3), "gateway/bad-request: not a readable directory: " + a.string() + std::string("\0/x", 3)},
  };
  for (const Case& c : kAddErrors) {
    EXPECT_EQ(error_of(rpc(s, "workspace/add", json::Object{{"path", c.path}})), c.error) << c.path;
  }
  // A link is stored as its real path, at the front.
  const json::Value added = ok_value(rpc(s, "workspace/add", json::Object{{"path", (h.tmp.path() / "b-link").string()}}));
  // `b` was already listed, so adding it through the link moves it to the front without a second
  // entry.
  EXPECT_EQ(item_paths(added), (std::vector<std::string>{b.string(), a.string()}));

  // Blanks and the newline around the name are trimmed. `a` is the item at index 1 since the add
  // above.
  const json::Value renamed =
      ok_value(rpc(s, "workspace/rename", json::Object{{"path", a.string()}, {"name", "  Project A \n"}}));
  EXPECT_EQ(text_of(renamed.find("items")->as_array()[1], "name"), "Project A");
  // A name of blanks only is not an error; the list comes back unchanged.
  EXPECT_EQ(json::to_string(ok_value(rpc(s, "workspace/rename", json::Object{{"path", a.string()}, {"name", "   "}}))),
            json::to_string(renamed));
  EXPECT_EQ(json::to_string(ok_value(rpc(s, "workspace/remove", json::Object{{"path", "/unknown"}}))),
            json::to_string(renamed));
  // Leaves `a` alone in the list, the one extra entry in the count of 21 further down.
  EXPECT_EQ(item_paths(ok_value(rpc(s, "workspace/remove", json::Object{{"path", b.string()}}))),
            std::vector<std::string>{a.string()});
  EXPECT_EQ(error_of(rpc(s, "workspace/rename", json::Object{{"path", a.string()}})),
            "gateway/bad-request: invalid args: missing field `name`");

  // Concurrent adds never lose one another.
  std::vector<std::string> dirs;
  // All the folders exist before the first thread starts, so the adds compete over the list alone.
  for (int i = 0; i < 20; ++i) {
    dirs.push_back((fs::canonical(h.tmp.path()) / ("c" + std::to_string(i))).string());
    fs::create_directories(dirs.back());
  }
  std::vector<std::thread> adders;
  for (const std::string& d : dirs) {
    // The path is copied into each thread. The replies are not looked at; the listing below shows
    // whether an add was lost.
    adders.emplace_back([&s, d] { rpc(s, "workspace/add", json::Object{{"path", d}}); });
  }
  for (std::thread& t : adders) t.join();
  std::vector<std::string> listed = item_paths(ok_value(rpc(s, "workspace/list", json::Value())));
  EXPECT_EQ(listed.size(), 21u);
  // The count alone could hide a lost folder behind a duplicate, so each one is looked up too.
  for (const std::string& d : dirs) EXPECT_NE(std::find(listed.begin(), listed.end(), d), listed.end()) << d;
  // The list survives a restart.
  EXPECT_EQ(s.stop().status, 0);
  // A new process on the same home can know the list only from disk.
  ServeProcess again(h);
  ASSERT_TRUE(again.ready()) << again.ready_error();
  EXPECT_EQ(item_paths(ok_value(rpc(again, "workspace/list", json::Value()))).size(), 21u);
}

std::vector<std::string> browse_names(const json::Value& value) {
  std::vector<std::string> out;
  for (const json::Value& e : value.find("entries")->as_array()) out.push_back(text_of(e, "name"));
  return out;
}

TEST(RpcWorkspaces, BrowsePickAndOpen) {
  ScriptedHome h;
  const fs::path root = fs::canonical(h.tmp.path()) / "browse";
  // The names are chosen for the order: in byte order ".git" comes before "A", and "A" before "b".
  // Hidden folders are listed too.
  for (const char* d : {"b", "A", ".git"}) fs::create_directories(root / d);
  write_file(root / "a.txt", "");
  fs::create_directory_symlink(root / "A", root / "ln");
  // A link whose target does not exist. It must be left out of the listing, as must the plain
  // file.
  fs::create_directory_symlink(root / "gone", root / "dangling");
  const fs::path wide = fs::canonical(h.tmp.path()) / "wide";
  fs::create_directories(wide);
  // Links to one folder are listed like folders and cost less to make.
  for (int i = 0; i < 60'000; ++i) ASSERT_EQ(::symlink("../browse", (wide / std::to_string(i)).c_str()), 0);
  ServeProcess s(h);
  ASSERT_TRUE(s.ready()) << s.ready_error();
  auto browse = [&](const json::Value& args) { return rpc(s, "workspace/browse", args); };

  const json::Value listed = ok_value(browse(json::Object{{"path", root.string()}}));
  EXPECT_EQ(browse_names(listed), (std::vector<std::string>{".git", "A", "b", "ln"}));
  EXPECT_EQ(text_of(listed.find("entries")->as_array()[1], "path"), (root / "A").string());
  EXPECT_EQ(text_of(listed, "path"), root.string());
  EXPECT_FALSE(listed.find("is_root")->as_bool());
  const json::Value top = ok_value(browse(json::Object{{"path", "/"}}));
  EXPECT_TRUE(top.find("is_root")->as_bool());
  for (const json::Value& e : top.find("entries")->as_array()) {
    // Below the root the path is "/" plus the name; joining with a separator blindly would give
    // "//name".
    EXPECT_EQ(text_of(e, "path"), "/" + text_of(e, "name"));
  }
  // The listing is capped: 60,000 entries give 50,000, and the reply is still a success.
  EXPECT_EQ(ok_value(browse(json::Object{{"path", wide.string()}})).find("entries")->as_array().size(), 50'000u);

  struct Case {
    json::Value args;
    std::string error;
  };
  // The NUL case again: cut short, "/.." is the root folder and would be listed.
  const Case kErrors[] = {
      {json::Object{{"path", "rel/x"}}, "gateway/bad-request: path must be absolute: rel/x"},
      {json::Object{{"path", ""}}, "gateway/bad-request: path must be absolute: "},
      {json::Object{{"path", (root / "a.txt").string()}},
       "gateway/bad-request: not a readable directory: " + (root / "a.txt").string()},
      {json::Object{{"path", "/.." + std::string("\0x", 2)}},
       "gateway/bad-request: not a readable directory: /.." + std::string("\0x", 2)},
      {json::Object{{"path", 3}}, "gateway/bad-request: invalid args: member `path`: invalid type: integer `3`, expected a string"},
  };
  for (const Case& c : kErrors) EXPECT_EQ(error_of(browse(c.args)), c.error) << json::to_string(c.args);

  // With no dialog to show, the call still succeeds and says so in its value. `path` is absent
  // rather than null, and only the start of the reason is compared because its end varies.
  const json::Value picked = ok_value(rpc(s, "workspace/pick", json::Value()));
  EXPECT_FALSE(picked.find("available")->as_bool());
  EXPECT_EQ(picked.find("path"), nullptr);
  EXPECT_TRUE(text_of(picked, "reason").starts_with("native folder dialog unavailable on ")) << json::to_string(picked);

  // A null `action` is sent as a member and must be accepted like one left out.
  auto open = [&](const std::string& path, json::Value action) {
    return rpc(s, "session/open-workspace-path", json::Object{{"path", path}, {"action", std::move(action)}});
  };
  EXPECT_EQ(json::to_string(ok_value(open(root.string(), "reveal"))), R"({"opened":true})");
  EXPECT_EQ(json::to_string(ok_value(open((root / "a.txt").string(), json::Value()))), R"({"opened":true})");
  EXPECT_EQ(error_of(open(root.string(), "launch")),
            "gateway/bad-request: invalid args: unknown variant `launch`, expected `reveal`");
  EXPECT_EQ(error_of(open("/no/such", json::Value())), "gateway/bad-request: path does not exist: /no/such");
  // The part before the NUL is a folder that exists, so a path cut there would open it instead of
  // being refused.
  const std::string nul = root.string() + std::string("\0x", 2);
  EXPECT_EQ(error_of(open(nul, json::Value())), "gateway/bad-request: path does not exist: " + nul);
}

}  // namespace
}  // namespace brelm::rpc
