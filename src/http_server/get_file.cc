/*
 * Answers a request for one file by absolute path. The handler checks the query on its own
 * coroutine, then hands the deny list and the blocking read to the pool and turns the outcome into
 * a reply. Refused and missing files both end as 404, so the status does not tell them apart.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "async/runtime.h"
#include "base/opened_file.h"
#include "base/text_file.h"
#include "base/unique_fd.h"
#include "http_server/endpoints.h"
#include "http_server/form_query.h"
#include "security/paths.h"
#include "server/content_type.h"
#include "server/state.h"
#include "tools/security_wiring.h"

namespace brelm::http_server {

namespace fs = std::filesystem;

namespace {

// File bytes may be HTML: "sandbox" keeps such a page from running scripts or sharing this origin,
// and "nosniff" holds the browser to the declared type.
void add_security_headers(Response& res) {
  res.set(http::field::cache_control, "private, no-store");
  res.set("x-content-type-options", "nosniff");
  res.set("content-security-policy", "sandbox; default-src 'none'");
}

Response fail(http::status status, std::string message) {
  Response res = text_response(status, std::move(message));
  add_security_headers(res);
  return res;
}

bool under(const fs::path& path, const std::vector<fs::path>& roots) {
  for (const fs::path& root : roots) {
    if (security::starts_with(path, root)) return true;
  }
  return false;
}

struct FileRead {
  http::status status = http::status::ok;
  std::string bytes;
};

// Opens once, without blocking (a FIFO has no writer to wait for) and
// never through /proc's magic links, then judges and reads that one
// descriptor: the file checked is the file served, whatever name led to it.
FileRead read_served_file(const std::string& path, const FileDenyList& deny) {
  auto opened = base::open_file(path);
  if (!opened) return {http::status::not_found, {}};
  const fs::path real(opened->real_path);
  // The exemption lifts only the root check, not the /proc one. With home itself a denied root,
  // home/uploads/objects/a is served while home/b is not.
  if (opened->on_proc || (deny.roots.holds(*opened) && !under(real, deny.exempt))) {
    return {http::status::not_found, {}};
  }
  auto bytes = base::read_regular_fd(opened->fd.get(), kMaxFileBytes);
  if (!bytes) {
    // Only EFBIG keeps a status of its own; other read failures become 404.
    return {bytes.error().code == EFBIG ? http::status::payload_too_large : http::status::not_found, {}};
  }
  return {http::status::ok, std::move(*bytes)};
}

}  // namespace

FileDenyList file_deny_list(const config::Config& config) {
  std::vector<fs::path> roots = tools::sensitive_places(config)->roots;
  roots.push_back("/proc");
  FileDenyList out;
  out.roots = base::PlaceSet(std::move(roots));
  // Resolved because under() compares it with the opened file's real path; through a symlinked
  // home the unresolved form would not match.
  out.exempt.push_back(security::resolve_physical(config.paths.home / "uploads" / "objects"));
  return out;
}

boost::asio::awaitable<Response> get_file_handler(const server::AppState& state, const Request& req,
                                                  async::BlockingPool& pool) {
  auto query = parse_form_query(req.query(), {"path"});
  if (!query) co_return text_response(http::status::bad_request, query.error().message);
  auto it = query->find("path");
  if (it == query->end()) {
    co_return text_response(http::status::bad_request, "invalid query: missing field `path`");
  }
  const std::string path = it->second;
  if (path.empty()) co_return fail(http::status::bad_request, "missing path");
  // A query can carry this byte as "%00"; a C-string system call would stop there and open a
  // shorter path.
  if (path.find('\0') != std::string::npos) co_return fail(http::status::bad_request, "path contains null byte");
  if (!path.starts_with('/')) co_return fail(http::status::bad_request, "absolute path required");

  // Captured by value, so the job on the pool's thread does not refer to this coroutine's locals.
  auto job = [path, config = state.config] { return read_served_file(path, file_deny_list(config)); };
  FileRead read = co_await pool.spawn_blocking(std::move(job));
  if (read.status == http::status::payload_too_large) {
    co_return fail(read.status, "file exceeds byte limit");
  }
  if (read.status != http::status::ok) co_return fail(http::status::not_found, "not found");
  Response res{http::status::ok, 11};
  // Guessed from the path as requested, not from the real path a symlink leads to.
  res.set(http::field::content_type, server::guess_content_type(path));
  res.body() = std::move(read.bytes);
  add_security_headers(res);
  co_return res;
}

}  // namespace brelm::http_server
