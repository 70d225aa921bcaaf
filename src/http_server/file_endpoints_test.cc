// File upload and download through a real listener: the exact replies, the
// limits, and the files /api/files never serves.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "base/hash.h"
#include "http_server/test_support.h"

namespace brelm::http_server {
namespace {

namespace fs = std::filesystem;
using test::Header;
using test::kToken;
using test::ServerFixture;

// Sent with each request in these tests, so that a refusal comes from the endpoint's own checks
// and not from a missing credential.
const Header kAuth = {"Authorization", "Bearer " + std::string(kToken)};

// The query is appended as it stands; callers do their own percent-encoding, which lets a test
// send encoded separators.
std::string upload_target(const std::string& query) { return "/api/session/upload-file-binary?" + query; }

// Covers the accepted forms of an upload first, then the refusals, all against one server that
// knows the single session "s1".
TEST(FileUpload, RepliesAndRefusals) {
  ServerFixture f;
  f.add_session("s1");
  // Matched against the whole body, so it also pins the order of the members. The groups are the
  // byte count, the stored name and the 36-character receipt id.
  const std::regex ok_reply(
      R"re(\{"ok":true,"value":\{"bytes":(\d+),"name":"([^"]*)","receipt_id":"([0-9a-f-]{36})"\}\})re");
  std::smatch m;

  // The name is form-encoded: `+` is a space and `%2E` a dot, so "a+b%2Ec" must come back as "a
  // b.c".
  auto named = f.request("POST", upload_target("session_id=s1&name=a+b%2Ec"), {kAuth}, "hello");
  EXPECT_EQ(named.status, 200);
  EXPECT_EQ(named.header("content-type"), "application/json");
  ASSERT_TRUE(std::regex_match(named.body, m, ok_reply)) << named.body;
  EXPECT_EQ(m[1], "5");
  EXPECT_EQ(m[2], "a b.c");
  // Copied out because `m` only points into the matched body and is overwritten by the next match.
  const std::string first_id = m[3];

  // The same bytes under the same name still get a new receipt id: a receipt stands for one
  // upload, not for the content.
  auto again = f.request("POST", upload_target("session_id=s1&name=a+b%2Ec"), {kAuth}, "hello");
  ASSERT_TRUE(std::regex_match(again.body, m, ok_reply)) << again.body;
  EXPECT_NE(m[3], first_id);

  // An id that names no session: refused, nothing stored.
  auto stray = f.request("POST", upload_target("session_id=no-such-session"), {kAuth}, "x");
  EXPECT_EQ(stray.status, 404);
  EXPECT_EQ(stray.body, R"({"error":{"code":"session/not-found","message":"session not found"},"ok":false})");
  EXPECT_FALSE(fs::exists(f.home() / "uploads" / "no-such-session"));

  // An absent name and an empty one differ: without `name` the reply is "file-" plus the receipt
  // id, while `name=` stays empty. An empty body is accepted and counts 0 bytes.
  auto unnamed = f.request("POST", upload_target("session_id=s1"), {kAuth}, "");
  ASSERT_TRUE(std::regex_match(unnamed.body, m, ok_reply)) << unnamed.body;
  EXPECT_EQ(m[1], "0");
  EXPECT_EQ(m[2], "file-" + m[3].str());
  auto empty_name = f.request("POST", upload_target("session_id=s1&name="), {kAuth}, "x");
  ASSERT_TRUE(std::regex_match(empty_name.body, m, ok_reply)) << empty_name.body;
  EXPECT_EQ(m[2], "");

  const std::string bad_id =
      R"({"error":{"code":"bad_request","message":"invalid session_id: must be a single path-safe segment"},"ok":false})";
  // The encoded slash and backslash check that the id is judged after decoding; as raw text,
  // "a%2Fb" holds no separator.
  for (const char* id : {"..", "a%2Fb", "a%5Cb"}) {
    auto r = f.request("POST", upload_target(std::string("session_id=") + id), {kAuth}, "x");
    EXPECT_EQ(r.status, 400) << id;
    EXPECT_EQ(r.body, bad_id) << id;
  }
  // A missing or repeated session_id is a fault of the query itself and is answered in plain text,
  // unlike the JSON errors above.
  for (const char* query : {"name=x", "session_id=a&session_id=b"}) {
    auto r = f.request("POST", upload_target(query), {kAuth}, "x");
    EXPECT_EQ(r.status, 400) << query;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << query;
  }
  EXPECT_FALSE(fs::exists(f.home() / "uploads" / "a"));
}

TEST(FileDownload, RowsOfTheTable) {
  ServerFixture f({.deny_read = {}});
  const auto& tmp = f.tmp();
  // The limit is inclusive: 20 * 1024 * 1024 = 20,971,520 bytes are served, and one byte more is
  // refused with 413.
  tmp.write("exact.bin", std::string(20'971'520, 'e'));
  tmp.write("over.bin", std::string(20'971'521, 'o'));
  // The upper-case extension checks that the content type is found without regard to case.
  tmp.write("pic.PNG", "png");
  tmp.write(".hidden", "h");
  fs::create_symlink(tmp / "pic.PNG", tmp / "link.png");
  fs::create_symlink(tmp / "gone", tmp / "dangling");
  struct Case {
    std::string path;  // raw query value
    long status;
    std::string content_type;
    std::optional<std::string> body;  // checked when given
  };
  const std::string t = tmp.path().string();
  const std::vector<Case> cases = {
      {t + "/exact.bin", 200, "application/octet-stream", std::nullopt},
      {t + "/over.bin", 413, "text/plain; charset=utf-8", "file exceeds byte limit"},
      {t + "/pic.PNG", 200, "image/png", "png"},
      {t + "/link.png", 200, "image/png", "png"},
      {t + "/.hidden", 200, "application/octet-stream", "h"},
      {t + "/dangling", 404, "text/plain; charset=utf-8", "not found"},
      {"/", 404, "text/plain; charset=utf-8", "not found"},
      {"relative/x", 400, "text/plain; charset=utf-8", "absolute path required"},
      {"%00", 400, "text/plain; charset=utf-8", "path contains null byte"},
      {"", 400, "text/plain; charset=utf-8", "missing path"},
  };
  for (const Case& c : cases) {
    auto r = f.request("GET", "/api/files?path=" + c.path, {kAuth});
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.header("content-type"), c.content_type) << c.path;
    if (c.body) {
      EXPECT_EQ(r.body, *c.body) << c.path;
    } else if (c.status == 200) {
      // The one 200 row without a body is exact.bin; its size is compared instead of 20 MiB of
      // text.
      EXPECT_EQ(r.body.size(), 20'971'520u) << c.path;
    }
    // These three headers are expected on each row, the refusals included.
    EXPECT_EQ(r.header("cache-control"), "private, no-store") << c.path;
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << c.path;
    EXPECT_EQ(r.header("content-security-policy"), "sandbox; default-src 'none'") << c.path;
  }
  // An unreadable query is the framework's answer, without those headers.
  auto no_key = f.request("GET", "/api/files?file=/etc/hostname", {kAuth});
  // Without a `path` key the query cannot be read at all, whereas the empty `path=` in the table
  // reaches the handler and gets "missing path" with the headers.
  EXPECT_EQ(no_key.status, 400);
  EXPECT_EQ(no_key.header("content-security-policy"), std::nullopt);
  EXPECT_EQ(f.request("GET", "/api/files?path=/a&path=/b", {kAuth}).status, 400);
}

TEST(FileDownload, SecretsDevicesAndProcAreNotServed) {
  base::test::TempDir outside;
  // The deny list names the directory, while the request names a file in it, so an entry has to
  // cover what lies below it.
  const fs::path denied = outside.write("denied/notes.txt", "private");
  ServerFixture f({.deny_read = {(outside / "denied").string()}});
  const auto& tmp = f.tmp();
  base::test::write_file(f.home() / ".credentials.yaml", "api_key: sk-secret");
  const fs::path ssh_key = f.user_home() / ".ssh" / "id_rsa";
  fs::create_directories(ssh_key.parent_path());
  base::test::write_file(ssh_key, "-----BEGIN KEY-----");
  fs::create_symlink(ssh_key, tmp / "innocent.txt");
  // A blocking open of a FIFO for reading waits for a writer, and none comes here, so a handler
  // that opened it that way would hang the test.
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  // The cookie secret under another name, and a key reached through the
  // server's own root.
  if (!fs::exists(f.home() / "auth-secret")) base::test::write_file(f.home() / "auth-secret", "cookie key");
  // A hard link has no target to resolve, so no path check can tie hard.txt to the secret; only
  // the identity of the opened file can. Linking also needs both directories on one file system.
  ASSERT_EQ(::link((f.home() / "auth-secret").c_str(), (tmp / "hard.txt").c_str()), 0);
  // /proc/self/root leads to the root of the process that opens it, so the link reaches the key by
  // a path that does not begin with the home directory.
  fs::create_symlink("/proc/self/root" + fs::canonical(ssh_key).string(), tmp / "rooted.txt");

  const std::vector<fs::path> refused = {
      tmp / "hard.txt", tmp / "rooted.txt",
      f.home() / ".credentials.yaml", f.home() / "auth-secret", denied,
      tmp / "innocent.txt",  // a link in a public place to ~/.ssh/id_rsa
      "/proc/self/environ",  // where provider keys live
      tmp / "fifo",          // answered at once, never waited on
      f.home() / "uploads",  // a directory
  };
  for (const fs::path& p : refused) {
    auto r = f.request("GET", "/api/files?path=" + p.string(), {kAuth});
    EXPECT_EQ(r.status, 404) << p;
    // The same reply as for a file that does not exist, so a refusal does not reveal that
    // something is there.
    EXPECT_EQ(r.body, "not found") << p;
  }

  // The objects of uploads are what prompts' file blocks name: served.
  f.add_session("s");
  auto up = f.request("POST", "/api/session/upload-file-binary?session_id=s", {kAuth}, "attached");
  ASSERT_EQ(up.status, 200) << up.body;
  const std::string digest = base::sha256_hex("attached");
  // Objects are stored by content: the SHA-256 in hex names the file, and its first two digits
  // name the directory. The test can therefore work out the path without asking the server.
  const fs::path object = f.home() / "uploads" / "objects" / digest.substr(0, 2) / digest;
  auto served = f.request("GET", "/api/files?path=" + object.string(), {kAuth});
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, "attached");
}

}  // namespace
}  // namespace brelm::http_server
