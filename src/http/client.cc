#include "http/client.h"
#include "http/curl_loader.h"
#include "http/url.h"

#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "async/parked.h"
#include "base/json_string.h"

namespace brelm::http {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::any_io_executor>;

namespace {

// A backstop for redirect policies that never say no.
constexpr std::size_t kMaxHops = 50;

// Most bytes of one response head (status line and header lines): a peer
// that floods headers is told apart from one that cannot be reached.
constexpr std::size_t kMaxHeadBytes = 256 * 1024;

// A curl write at least this large means bulk data (a download, not an
// event stream).
constexpr std::size_t kBulkWrite = 8 * 1024;

std::string ms_text(Millis ms) { return std::to_string(ms.count()) + " ms"; }

// Removes a URL's user info and query from a text that may quote it (curl's
// own messages sometimes do).
std::string scrub(std::string text, std::string_view url) {
  auto erase_all = [&](std::string_view secret) {
    if (secret.empty()) return;
    for (auto pos = text.find(secret); pos != std::string::npos;
         pos = text.find(secret, pos)) {
      text.replace(pos, secret.size(), "[redacted]");
      pos += 10;
    }
  };
  if (auto q = url.find('?'); q != std::string_view::npos) {
    std::string_view query = url.substr(q + 1);
    query = query.substr(0, query.find('#'));
    erase_all(query);
  }
  if (auto s = url.find("://"); s != std::string_view::npos) {
    std::string_view authority = url.substr(s + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      erase_all(authority.substr(0, at));
    }
  }
  return text;
}

bool printable_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return c >= 0x20 && c < 0x7F; });
}

struct UrlParts {
  std::string scheme;
  std::string host;  // as in the URL; IPv6 literals keep their brackets
  int port = 0;
};

// An absolute http(s) URL with a host, the only kind the client sends to.
base::Result<UrlParts, std::string> parse_http_url(const std::string& text) {
  auto url = http::parse_url(text);
  if (!url) return base::Fail(std::move(url).error());
  if (url->scheme.empty()) return base::Fail(std::string("no scheme"));
  if (url->scheme != "http" && url->scheme != "https") {
    return base::Fail("unsupported scheme '" + url->scheme + "'");
  }
  if (url->host.empty()) return base::Fail(std::string("no host"));
  return UrlParts{url->scheme, url->host, url->effective_port};
}

std::string bare_host(const std::string& host);

}  // namespace

bool same_origin(std::string_view a, std::string_view b) {
  auto pa = parse_http_url(std::string(a));
  auto pb = parse_http_url(std::string(b));
  if (!pa || !pb) return false;
  // Ports come with the scheme's default filled in; names ignore case.
  return iequals(pa->scheme, pb->scheme) && iequals(pa->host, pb->host) &&
         pa->port == pb->port;
}

namespace {

std::string bare_host(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

std::optional<asio::ip::address> literal_address(const std::string& host) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(bare_host(host), ec);
  if (ec) return std::nullopt;
  return addr;
}

// Blocking lookup; runs on the resolver pool.
base::Result<std::vector<asio::ip::address>, std::string> lookup(
    const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return base::Fail(std::string(gai_strerror(rc)));
  std::vector<asio::ip::address> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    std::optional<asio::ip::address> a;
    if (ai->ai_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(ai->ai_addr);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sin->sin_addr, 4);
      a = asio::ip::address_v4(b);
    } else if (ai->ai_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(ai->ai_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      a = asio::ip::address_v6(b, sin6->sin6_scope_id);
    }
    if (a && std::find(out.begin(), out.end(), *a) == out.end()) out.push_back(*a);
  }
  ::freeaddrinfo(res);
  return out;
}

std::optional<asio::ip::address> sockaddr_address(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &sin->sin_addr, 4);
    return asio::ip::address_v4(b);
  }
  if (sa->sa_family == AF_INET6) {
    auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &sin6->sin6_addr, 16);
    return asio::ip::address_v6(b, sin6->sin6_scope_id);
  }
  return std::nullopt;
}

bool same_address(const asio::ip::address& a, const asio::ip::address& b) {
  // Scope ids differ between a lookup and a connect; compare the bytes.
  if (a.is_v6() && b.is_v6()) return a.to_v6().to_bytes() == b.to_v6().to_bytes();
  return a == b;
}

bool is_tls_error(CURLcode rc) {
  switch (rc) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

struct HeadEvent {
  std::optional<HttpError> error;
  std::shared_ptr<Transfer> transfer;  // set when the headers arrived
};

struct ChunkEvent {
  std::optional<HttpError> error;
  std::optional<std::string> data;  // nullopt with no error: end of body
};

// One suspended call of a caller (waiting for the headers or for a chunk).
//
// The caller's cancellation slot belongs to the caller's executor: it is
// emitted there, so it is assigned, cleared and read there only, never
// from the client's strand. The slot's handler marks the wait cancelled and
// posts a cancel of this wait's id to the strand, where a stale id (a wait
// that has completed meanwhile) is ignored. A completion is posted to the
// caller's executor, which clears the slot and, if the cancel came first,
// hands the caller a cancellation instead (see Transfer::complete).
//
// While its handler is in it, the wait is listed in the record of the
// caller's context: a caller's frame holds its transfer, which holds the
// caller's wait, whose handler owns the frame, so a call still waiting
// when its context ends would otherwise stay as a cycle. The context's end
// takes the handler out, and then destroys the frame as it does those
// waiting on its own operations.
template <class Event>
struct Wait final : async::Parked {
  ~Wait() override { unlist(); }
  asio::any_completion_handler<void(Event)> handler;
  asio::any_io_executor executor;  // the caller's, with work tracked
  std::uint64_t id = 0;
  std::atomic<bool> cancelled{false};

 protected:
  void forget(async::Trash& trash) override {
    trash.keep(std::move(handler));
    trash.keep(std::exchange(executor, nullptr));
  }
};
template <class Event>
using WaitPtr = std::shared_ptr<Wait<Event>>;

HttpError cancelled_error() { return HttpError(ErrorKind::kCancelled, "request cancelled"); }

}  // namespace

// ---------------------------------------------------------------------------
// ClientImpl: the multi handle and its Asio plumbing. Everything but the
// constructor and destructor runs on `strand`.

// Watches one of curl's sockets through a duplicate descriptor, which is
// handed to the reactor only while a wait is pending: a descriptor the
// reactor holds wakes it on every packet that arrives, and while curl reads
// a fast download those wake-ups are all for nothing.
struct SocketWatch {
  asio::posix::stream_descriptor desc;  // holds `fd` while a wait is pending
  int fd;                               // the duplicate, owned
  int want = 0;                         // CURL_POLL_* of the last request
  bool reading = false;
  bool writing = false;
  std::uint64_t gen = 0;
  SocketWatch(const Strand& s, int dup) : desc(s), fd(dup) {}
  ~SocketWatch() {
    if (desc.is_open()) desc.release();  // pending waits end as aborted
    ::close(fd);
  }
  SocketWatch(const SocketWatch&) = delete;
  SocketWatch& operator=(const SocketWatch&) = delete;
  // Hands the descriptor back from the reactor once no wait is pending.
  void unwatch_when_idle() {
    if (!reading && !writing && desc.is_open()) desc.release();
  }
};

// Listed in the record of its context: a transfer still in the multi
// handle when the context ends holds the client, which holds it, and the
// context's end takes the transfers out to break that cycle.
class ClientImpl : public std::enable_shared_from_this<ClientImpl>, public async::Parked {
 public:
  ClientImpl(asio::any_io_executor ex, ClientOptions opts)
      : strand(asio::make_strand(ex)), options(std::move(opts)), timer(strand) {
    // The multi handle waits for the first transfer: building a client
    // (every route's, at start-up) does not wait for libcurl to load.
  }

  ~ClientImpl() override {
    unlist();
    closing = true;
    if (pool) pool->join();
    if (multi != nullptr) curl_multi_cleanup(multi);
    sockets.clear();
  }

  bool add(const std::shared_ptr<Transfer>& t, CURL* easy) {
    if (multi == nullptr && !open_multi()) return false;
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) return false;
    active[easy] = t;
    return true;
  }
  void remove(CURL* easy) {
    curl_multi_remove_handle(multi, easy);
    active.erase(easy);
  }

  void socket_action(curl_socket_t s, int ev) {
    int running = 0;
    curl_multi_socket_action(multi, s, ev, &running);
    check_done();
    hand_over();
  }

  void check_done();
  // Gives waiting readers what arrived during the last socket action, all
  // of it at once: one wake-up per action, not one per curl write.
  void hand_over();

  Strand strand;
  ClientOptions options;
  CURLM* multi = nullptr;
  asio::steady_timer timer;
  std::unique_ptr<asio::thread_pool> pool;
  std::unordered_map<curl_socket_t, std::unique_ptr<SocketWatch>> sockets;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;
  std::vector<std::shared_ptr<Transfer>> ready;  // readers to hand bytes to
  std::uint64_t next_gen = 1;
  std::atomic<std::uint64_t> next_wait_id{1};  // ids of callers' waits
  bool closing = false;
  // Transfers reading the rest of a given-up body (Response::drain), and
  // the transfers held back until they end: a request started while the
  // last one's connection is still busy with its body's end would open a
  // connection of its own.
  int draining = 0;
  std::vector<std::weak_ptr<Transfer>> after_drain;
  // Cleared for good once a drain outlasted its limits: this client's
  // server does not end its bodies promptly, and nothing waits for them.
  bool drains_end_quickly = true;

  // The threads that look names up for the address filter, started at the
  // first lookup (on the strand): a client built at start-up starts none.
  asio::thread_pool& resolver() {
    if (!pool) pool = std::make_unique<asio::thread_pool>(std::max(1, options.resolver_threads));
    return *pool;
  }

 protected:
  // Runs once no thread runs the strand any more.
  void forget(async::Trash& trash) override {
    // None when the client is being destroyed: its destructor waits for
    // this to end, and the transfers go with it.
    std::shared_ptr<ClientImpl> self = weak_from_this().lock();
    if (!self) return;
    trash.keep(std::exchange(active, {}));
    trash.keep(std::exchange(ready, {}));
    trash.keep(std::move(self));
  }

 private:
  bool open_multi() {
    multi = curl_multi_init();
    if (multi == nullptr) return false;
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &ClientImpl::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &ClientImpl::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    return true;
  }
  void arm(curl_socket_t s, SocketWatch& w, bool read);
  static int on_socket(CURL*, curl_socket_t s, int what, void* userp, void*);
  static int on_timer(CURLM*, long timeout_ms, void* userp);
};

void ClientImpl::arm(curl_socket_t s, SocketWatch& w, bool read) {
  bool& pending = read ? w.reading : w.writing;
  if (pending) return;
  if (!w.desc.is_open()) {
    boost::system::error_code ec;
    w.desc.assign(w.fd, ec);
    if (ec) {
      // Reported to curl as a failed socket: the transfer ends with it.
      asio::post(strand, [weak = weak_from_this(), s] {
        if (auto self = weak.lock()) self->socket_action(s, CURL_CSELECT_ERR);
      });
      return;
    }
  }
  pending = true;
  std::weak_ptr<ClientImpl> weak = weak_from_this();
  std::uint64_t gen = w.gen;
  w.desc.async_wait(
      read ? asio::posix::descriptor_base::wait_read
           : asio::posix::descriptor_base::wait_write,
      asio::bind_executor(strand, [weak, s, gen, read](boost::system::error_code ec) {
        if (ec == asio::error::operation_aborted) return;
        auto self = weak.lock();
        if (!self) return;
        auto it = self->sockets.find(s);
        if (it == self->sockets.end() || it->second->gen != gen) return;
        (read ? it->second->reading : it->second->writing) = false;
        it->second->unwatch_when_idle();
        int ev = ec ? CURL_CSELECT_ERR : (read ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
        self->socket_action(s, ev);
        it = self->sockets.find(s);
        if (it == self->sockets.end() || it->second->gen != gen) return;
        if (read && !ec && self->options.quick_ack) {
          // After curl's read, with the receive queue empty: the kernel
          // sends the acknowledgement it was holding back now, and leaves
          // its delayed mode until this side next sends.
          const int on = 1;
          (void)::setsockopt(it->second->fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
        }
        if (it->second->want & (read ? CURL_POLL_IN : CURL_POLL_OUT)) {
          self->arm(s, *it->second, read);
        }
      }));
}

int ClientImpl::on_socket(CURL*, curl_socket_t s, int what, void* userp, void*) {
  auto* self = static_cast<ClientImpl*>(userp);
  if (what == CURL_POLL_REMOVE || self->closing) {
    self->sockets.erase(s);
    return 0;
  }
  auto it = self->sockets.find(s);
  if (it == self->sockets.end()) {
    // Watch a duplicate so that Asio never closes or deregisters curl's own
    // descriptor; curl announces every close with CURL_POLL_REMOVE first.
    int fd = ::fcntl(s, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return -1;
    auto w = std::make_unique<SocketWatch>(self->strand, fd);
    w->gen = self->next_gen++;
    it = self->sockets.emplace(s, std::move(w)).first;
  }
  SocketWatch& w = *it->second;
  w.want = what;
  if (what & CURL_POLL_IN) self->arm(s, w, true);
  if (what & CURL_POLL_OUT) self->arm(s, w, false);
  return 0;
}

int ClientImpl::on_timer(CURLM*, long timeout_ms, void* userp) {
  auto* self = static_cast<ClientImpl*>(userp);
  if (self->closing) return 0;
  if (timeout_ms < 0) {
    self->timer.cancel();
    return 0;
  }
  std::weak_ptr<ClientImpl> weak = self->weak_from_this();
  if (timeout_ms == 0) {
    // "Now": curl has more to do at once (its read loop stopped with data
    // left, a paused transfer resumed). Straight onto the strand rather
    // than through the reactor's timer. A timer still armed fires later
    // and finds nothing due, which curl takes in its stride.
    asio::post(self->strand, [weak] {
      if (auto s = weak.lock()) s->socket_action(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }
  self->timer.expires_after(Millis(timeout_ms));
  self->timer.async_wait([weak](boost::system::error_code ec) {
    if (ec) return;
    if (auto s = weak.lock()) s->socket_action(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

// ---------------------------------------------------------------------------
// Transfer: one request through all its redirect hops, and its body stream.
// Every member function runs on the client's strand.

class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  Transfer(std::shared_ptr<ClientImpl> c, Request r)
      : client(std::move(c)),
        req(std::move(r)),
        header_timer(client->strand),
        idle_timer(client->strand),
        request_timer(client->strand) {
    const Timeouts& d = client->options.timeouts;
    auto pick = [](const std::optional<Millis>& own, const std::optional<Millis>& dflt) {
      std::optional<Millis> v = own ? own : dflt;
      if (v && *v == kNoLimit) v.reset();
      return v;
    };
    to.connect = pick(req.timeouts.connect, d.connect);
    to.headers = pick(req.timeouts.headers, d.headers);
    to.idle = pick(req.timeouts.idle, d.idle);
    to.request = pick(req.timeouts.request, d.request);
    redirect_policy =
        req.redirect_policy ? *req.redirect_policy : client->options.redirect_policy;
    method = req.method;
    errbuf[0] = '\0';
  }

  ~Transfer() {
    if (easy != nullptr) {
      if (in_multi) curl_multi_remove_handle(client->multi, easy);
      curl_easy_cleanup(easy);
    }
    if (share != nullptr) curl_share_cleanup(share);
    curl_slist_free_all(header_list);
    curl_slist_free_all(resolve_list);
  }

  // Checks what can be checked before anything is sent; runs on the
  // caller's thread.
  std::optional<HttpError> prepare() {
    auto parts = parse_http_url(req.url);
    if (!parts) {
      return HttpError(ErrorKind::kInvalidRequest, "invalid URL '" +
                                                       redact_url(req.url) +
                                                       "': " + parts.error());
    }
    if (!printable_ascii(req.method) || !valid_header_name(req.method)) {
      return HttpError(ErrorKind::kInvalidRequest, "invalid request method");
    }
    for (const Header& h : req.headers) {
      if (!valid_header_name(h.name)) {
        return HttpError(ErrorKind::kInvalidRequest,
                         printable_ascii(h.name)
                             ? "invalid header name '" + h.name + "'"
                             : std::string("invalid header name"));
      }
      if (!valid_header_value(h.value)) {
        return HttpError(ErrorKind::kInvalidRequest,
                         "invalid value for header '" + h.name + "'");
      }
    }
    init_curl_once();
    build_header_list();
    easy = curl_easy_init();
    if (easy == nullptr) return HttpError(ErrorKind::kConnect, "out of memory");
    return std::nullopt;
  }

  void start(WaitPtr<HeadEvent> w) {
    head_waiter = std::move(w);
    if (to.request) {
      request_timer.expires_after(*to.request);
      request_timer.async_wait([w = weak_from_this()](boost::system::error_code ec) {
        auto self = w.lock();
        if (ec || !self) return;
        self->finish(HttpError(ErrorKind::kRequestTimeout,
                               "request not completed within " +
                                   ms_text(*self->to.request)));
      });
    }
    start_hop(req.url);
  }

  // The caller gave up: the transfer ends, and nothing more comes out of
  // it, neither buffered bytes nor a clean end (the caller may have lost a
  // chunk to the cancel).
  void cancel_by_caller() {
    {
      std::lock_guard lock(mu);
      pending.clear();
    }
    if (terminal) {
      if (!failure) failure = cancelled_error();
      return;
    }
    finish(cancelled_error());
  }

  // Completes a waiting reader with every buffered byte.
  void hand_over() {
    queued_for_hand_over = false;
    WaitPtr<ChunkEvent> w;
    std::string out;
    {
      std::lock_guard lock(mu);
      if (!chunk_waiter || pending.empty()) return;
      w = std::exchange(chunk_waiter, nullptr);
      out = take_buffer_locked();
    }
    complete(std::move(w), ChunkEvent{std::nullopt, std::move(out)});
  }

  // A caller's wait was cancelled; ignored when that wait is over already.
  void cancel_wait(std::uint64_t id) {
    bool current = head_waiter && head_waiter->id == id;
    {
      std::lock_guard lock(mu);
      current = current || (chunk_waiter && chunk_waiter->id == id);
    }
    if (current) cancel_by_caller();
  }

  // Every cancellation a caller's wait receives ends the transfer (see
  // cancel_wait and complete); from then on the reader's side leaves the
  // buffer alone and asks the strand. Runs on the caller's executor.
  void mark_cancelled_by_caller() {
    std::lock_guard lock(mu);
    caller_cancelled = true;
  }

  // The reader's side (the caller's executor, not the strand): takes what
  // is buffered without a trip through the strand, and has a transfer
  // paused on a full window resumed. Nothing once the caller cancelled.
  std::optional<std::string> take_pending();
  // The reader's side: waits for the next chunk. The wait is registered
  // under the lock, so the strand hands bytes to it as they arrive; the
  // end of the body and a cancelled caller go through the strand.
  void wait_chunk(WaitPtr<ChunkEvent> w);
  void on_curl_done(CURLcode rc);
  // On the strand: reads the rest of the body and drops it (Response::drain).
  void start_drain(std::uint64_t max_bytes, Millis max_wait);

  // The request's headers in curl's form; without the credentials once a
  // redirect has left the request's origin.
  void build_header_list() {
    curl_slist_free_all(header_list);
    header_list = nullptr;
    bool has_expect = false;
    bool has_content_type = false;
    for (const Header& h : req.headers) {
      if (credentials_dropped && is_credential(h.name)) continue;
      has_expect |= iequals(h.name, "expect");
      has_content_type |= iequals(h.name, "content-type");
      // "Name;" is curl's spelling of a header with an empty value;
      // "Name:" would remove the header instead.
      std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
      header_list = curl_slist_append(header_list, line.c_str());
    }
    if (!has_expect) header_list = curl_slist_append(header_list, "Expect:");
    if (!has_content_type) {
      // curl would label a body as form data; send no type unless asked.
      header_list = curl_slist_append(header_list, "Content-Type:");
    }
  }

  bool is_credential(std::string_view name) const {
    for (std::string_view always : {"authorization", "proxy-authorization", "cookie"}) {
      if (iequals(name, always)) return true;
    }
    return std::any_of(req.sensitive_headers.begin(), req.sensitive_headers.end(),
                       [&](const std::string& s) { return iequals(name, s); });
  }

  std::shared_ptr<ClientImpl> client;
  Request req;
  Timeouts to;
  RedirectPolicy redirect_policy;
  std::string method;

  // Response of the current hop.
  int status = 0;
  std::string reason;
  Headers headers;
  bool headers_done = false;
  std::size_t head_bytes = 0;  // of this hop's heads, interim ones included
  std::string url;
  std::vector<std::string> visited;
  std::optional<std::string> redirect_to;
  bool truncated = false;
  // Set for good once a redirect left the origin of the request.
  bool credentials_dropped = false;

 private:
  void start_hop(const std::string& hop_url);
  void add_to_multi();
  void on_resolved(std::uint64_t gen,
                   base::Result<std::vector<asio::ip::address>, HttpError> r);
  void configure_easy();
  void follow_redirect();
  void head_complete();
  void arm_idle();
  void detach();
  void finish(std::optional<HttpError> failure);
  HttpError map_error(CURLcode rc) const;

  static size_t on_header(char* data, size_t size, size_t n, void* userp);
  static size_t on_write(char* data, size_t size, size_t n, void* userp);
  // The body pieces, as curl sends them (and rewinds them to resend).
  static size_t on_read(char* out, size_t size, size_t n, void* userp);
  static int on_seek(void* userp, curl_off_t offset, int origin);
  std::size_t sent_piece = 0;   // the piece being sent
  std::size_t sent_offset = 0;  // within it
  static curl_socket_t on_open_socket(void* userp, curlsocktype purpose,
                                      curl_sockaddr* addr);
  static CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* userp);

  CURL* easy = nullptr;
  CURLSH* share = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* resolve_list = nullptr;
  char errbuf[CURL_ERROR_SIZE];
  bool in_multi = false;
  std::uint64_t hop = 0;
  UrlParts parts;
  std::vector<asio::ip::address> pinned;
  bool pin_check = false;
  bool address_refused = false;

  // Hands `ev` to the caller of `w` on the caller's executor.
  template <class Event>
  void complete(WaitPtr<Event> w, Event ev);

  // Takes the buffered bytes (`mu` held). A bulk buffer is replaced by an
  // empty one of its capacity before the taken one can be freed: with two
  // windows in flight freed back to back, the allocator would hand their
  // pages back to the system and every window would fault them in again.
  std::string take_buffer_locked() {
    std::string out;
    out.swap(pending);
    if (out.capacity() >= client->options.receive_window) pending.reserve(out.capacity());
    return out;
  }

  // The caller gave the body up but lets it run to its end (Response::drain).
  bool draining = false;
  std::uint64_t drain_left = 0;  // body bytes the drain may still read
  // Held back while another transfer of the client drains (add_to_multi).
  bool held = false;
  void release_hold();

  // On the strand: the wait of the caller's next_chunk() when the reader
  // went through the strand (body ended, or cancelled by the caller).
  void next_chunk_on_strand(WaitPtr<ChunkEvent> w);
  // On the strand: continues a transfer paused on a full window.
  void resume();

  WaitPtr<HeadEvent> head_waiter;

  // The body stream, shared between the strand (curl's writes) and the
  // reader's executor (take_pending, wait_chunk): guarded by `mu`.
  // `paused` and `ended` are written on the strand only (under `mu`), so
  // the strand reads them without it.
  std::mutex mu;
  WaitPtr<ChunkEvent> chunk_waiter;
  std::string pending;
  bool paused = false;             // curl paused for a full window
  bool resume_posted = false;      // a resume is on its way to the strand
  bool ended = false;              // terminal, as the reader sees it
  bool caller_cancelled = false;   // a wait of the caller was cancelled

  bool queued_for_hand_over = false;  // in client->ready
  std::uint64_t received = 0;
  bool terminal = false;               // no more curl work for this transfer
  std::optional<HttpError> failure;    // set with terminal on failure
  std::optional<HttpError> verdict;    // decided inside a curl callback
  bool cut = false;                    // body truncated at the cap
  Clock::time_point last_data;

  asio::steady_timer header_timer;
  asio::steady_timer idle_timer;
  asio::steady_timer request_timer;
};

void ClientImpl::hand_over() {
  std::vector<std::shared_ptr<Transfer>> now;
  now.swap(ready);
  for (const std::shared_ptr<Transfer>& t : now) t->hand_over();
}

void ClientImpl::check_done() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    CURLcode rc = msg->data.result;
    auto it = active.find(easy);
    if (it == active.end()) continue;
    std::shared_ptr<Transfer> t = it->second;
    t->on_curl_done(rc);
  }
}

std::shared_ptr<Transfer> transfer_of(HeadEvent& ev) { return std::move(ev.transfer); }
std::shared_ptr<Transfer> transfer_of(ChunkEvent&) { return nullptr; }

template <class Event>
void Transfer::complete(WaitPtr<Event> w, Event ev) {
  asio::any_io_executor ex = w->executor;
  if (!ex) return;  // dropped with its context
  asio::post(ex, [w = std::move(w), ev = std::move(ev), weak = weak_from_this(),
                  strand = client->strand]() mutable {
    if (!w->unlist()) return;  // dropped with its context
    asio::get_associated_cancellation_slot(w->handler).clear();
    if (w->cancelled.load()) {
      // The cancel came after this completion was on its way: the caller
      // gets the cancellation it asked for, and the transfer ends as if the
      // cancel had come first. The strand takes the last reference.
      std::shared_ptr<Transfer> t = transfer_of(ev);
      if (!t) t = weak.lock();
      if (t) asio::post(strand, [t = std::move(t)] { t->cancel_by_caller(); });
      ev = Event{cancelled_error(), {}};
    }
    auto handler = std::move(w->handler);
    std::move(handler)(std::move(ev));
  });
}

void Transfer::start_hop(const std::string& hop_url) {
  ++hop;
  url = hop_url;
  visited.push_back(hop_url);
  status = 0;
  reason.clear();
  headers = Headers();
  headers_done = false;
  head_bytes = 0;
  redirect_to.reset();
  pinned.clear();
  pin_check = false;
  address_refused = false;

  auto p = parse_http_url(url);
  if (!p) {
    finish(HttpError(ErrorKind::kInvalidRequest,
                     "invalid URL '" + redact_url(url) + "': " + p.error()));
    return;
  }
  parts = *p;

  if (to.headers) {
    header_timer.expires_after(*to.headers);
    header_timer.async_wait(
        [w = weak_from_this(), gen = hop](boost::system::error_code ec) {
          auto self = w.lock();
          if (ec || !self || self->hop != gen || self->headers_done) return;
          self->finish(HttpError(ErrorKind::kHeaderTimeout,
                                 "no response headers within " +
                                     ms_text(*self->to.headers)));
        });
  }

  const AddressFilter& filter = client->options.address_filter;
  if (!filter) {
    add_to_multi();
    return;
  }
  pin_check = true;
  if (auto literal = literal_address(parts.host)) {
    auto accepted = filter(bare_host(parts.host), {*literal});
    if (!accepted) {
      on_resolved(hop, base::Fail(HttpError(ErrorKind::kAddressRefused,
                                            "address '" + bare_host(parts.host) +
                                                "' refused: " + accepted.error(),
                                            accepted.error())));
    } else {
      on_resolved(hop, std::move(*accepted));
    }
    return;
  }
  asio::post(client->resolver().get_executor(),
             [w = weak_from_this(), strand = client->strand, filter,
              host = parts.host, gen = hop]() {
               base::Result<std::vector<asio::ip::address>, HttpError> out =
                   std::vector<asio::ip::address>{};
               auto found = lookup(host);
               if (!found) {
                 out = base::Fail(HttpError(ErrorKind::kResolve,
                                            "could not resolve host '" + host +
                                                "': " + found.error()));
               } else {
                 auto accepted = filter(host, std::move(*found));
                 if (!accepted) {
                   out = base::Fail(HttpError(
                       ErrorKind::kAddressRefused,
                       "address of host '" + host + "' refused: " + accepted.error(),
                       accepted.error()));
                 } else {
                   out = std::move(*accepted);
                 }
               }
               asio::post(strand, [w, gen, out = std::move(out)]() mutable {
                 if (auto self = w.lock()) self->on_resolved(gen, std::move(out));
               });
             });
}

void Transfer::on_resolved(std::uint64_t gen,
                           base::Result<std::vector<asio::ip::address>, HttpError> r) {
  if (gen != hop || terminal) return;
  if (!r) {
    finish(std::move(r).error());
    return;
  }
  if (r->empty()) {
    finish(HttpError(ErrorKind::kAddressRefused,
                     "no usable address for host '" + bare_host(parts.host) + "'",
                     "no usable address"));
    return;
  }
  pinned = std::move(*r);
  curl_slist_free_all(resolve_list);
  resolve_list = nullptr;
  if (!literal_address(parts.host)) {
    std::string entry = parts.host + ":" + std::to_string(parts.port) + ":";
    for (std::size_t i = 0; i < pinned.size(); ++i) {
      if (i > 0) entry += ",";
      entry += pinned[i].is_v6() ? "[" + pinned[i].to_string() + "]"
                                 : pinned[i].to_string();
    }
    resolve_list = curl_slist_append(nullptr, entry.c_str());
  }
  add_to_multi();
}

void Transfer::configure_easy() {
  curl_easy_reset(easy);
  errbuf[0] = '\0';
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // Large reads keep the per-chunk overhead low on fast links.
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 102400L);

  if (req.body && method != "GET" && method != "HEAD") {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(req.body->get().size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body->get().data());
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (!req.body_pieces.empty() && method != "GET" && method != "HEAD") {
    curl_off_t total = 0;
    for (const BodyPiece& piece : req.body_pieces) total += static_cast<curl_off_t>(piece.size);
    sent_piece = 0;
    sent_offset = 0;
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, total);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Transfer::on_read);
    curl_easy_setopt(easy, CURLOPT_READDATA, this);
    curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &Transfer::on_seek);
    curl_easy_setopt(easy, CURLOPT_SEEKDATA, this);
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list);
  const ClientOptions& o = client->options;
  if (!o.user_agent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, o.user_agent.c_str());
  if (!o.use_proxies) {
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  }
  if (to.connect) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max<Millis::rep>(1, to.connect->count())));
  }
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Transfer::on_open_socket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
  if (o.tls.insecure()) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (o.tls.extra_root_count() > 0) {
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &Transfer::on_ssl_ctx);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &client->options.tls);
  }
  if (share != nullptr) {
    curl_share_cleanup(share);
    share = nullptr;
  }
  if (resolve_list != nullptr) {
    // The pins live in a DNS cache of this hop alone, so they vanish with
    // the hop and never leak into another transfer of the client.
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_easy_setopt(easy, CURLOPT_SHARE, share);
    curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve_list);
  }
}

void Transfer::add_to_multi() {
  if (client->draining > 0 && client->drains_end_quickly && !held) {
    // The end of a body is on its way: this one waits for its connection
    // (a drain ends within its own limits in any case).
    held = true;
    client->after_drain.push_back(weak_from_this());
    return;
  }
  configure_easy();
  if (!client->add(shared_from_this(), easy)) {
    finish(HttpError(ErrorKind::kConnect, "could not start the transfer"));
    return;
  }
  in_multi = true;
}

void Transfer::release_hold() {
  if (!held || terminal || in_multi) return;
  add_to_multi();
}

void Transfer::detach() {
  if (!in_multi) return;
  in_multi = false;
  auto keep = shared_from_this();
  client->remove(easy);
  curl_easy_setopt(easy, CURLOPT_SHARE, nullptr);
  if (share != nullptr) {
    curl_share_cleanup(share);
    share = nullptr;
  }
}

void Transfer::finish(std::optional<HttpError> f) {
  if (terminal) return;
  terminal = true;
  failure = std::move(f);
  detach();
  if (draining && --client->draining == 0) {
    // The connection is back in the pool (or closed): what waited goes on.
    std::vector<std::weak_ptr<Transfer>> held_back = std::exchange(client->after_drain, {});
    for (const std::weak_ptr<Transfer>& w : held_back) {
      asio::post(client->strand, [w] {
        if (auto t = w.lock()) t->release_hold();
      });
    }
  }
  header_timer.cancel();
  idle_timer.cancel();
  request_timer.cancel();
  if (head_waiter) {
    if (failure) {
      complete(std::exchange(head_waiter, nullptr), HeadEvent{failure, nullptr});
    } else {
      complete(std::exchange(head_waiter, nullptr),
               HeadEvent{HttpError(ErrorKind::kConnect,
                                   "connection closed before the response headers"),
                         nullptr});
    }
  }
  WaitPtr<ChunkEvent> w;
  std::string out;
  {
    std::lock_guard lock(mu);
    ended = true;
    w = std::exchange(chunk_waiter, nullptr);
    // Bytes that came with the end go first; the end follows on the next
    // read.
    if (w) out.swap(pending);
  }
  if (!w) return;
  if (!out.empty()) {
    complete(std::move(w), ChunkEvent{std::nullopt, std::move(out)});
  } else {
    complete(std::move(w), ChunkEvent{failure, std::nullopt});
  }
}

HttpError Transfer::map_error(CURLcode rc) const {
  std::string detail = scrub(errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc), url);
  std::string where = bare_host(parts.host) + ":" + std::to_string(parts.port);
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    return HttpError(ErrorKind::kConnectTimeout,
                     "connect to " + where + " timed out" +
                         (to.connect ? " after " + ms_text(*to.connect) : ""));
  }
  if (rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY) {
    return HttpError(ErrorKind::kResolve,
                     "could not resolve host '" + bare_host(parts.host) + "': " + detail);
  }
  if (rc == CURLE_COULDNT_CONNECT && address_refused) {
    return HttpError(ErrorKind::kAddressRefused,
                     "connection to " + where + " refused: address not allowed",
                     "address not allowed");
  }
  if (is_tls_error(rc)) {
    return HttpError(ErrorKind::kTls, "TLS failure with " + where + ": " + detail);
  }
  if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) {
    return HttpError(ErrorKind::kInvalidRequest,
                     "invalid URL '" + redact_url(url) + "': " + detail);
  }
  if (rc == CURLE_OUT_OF_MEMORY && !headers_done) {
    // curl's refusal of a single header line longer than it buffers.
    return HttpError(ErrorKind::kHeadersTooLarge,
                     "response headers from " + where + " too large: " + detail);
  }
  if (headers_done) {
    return HttpError(ErrorKind::kBodyRead, "reading the response body failed: " + detail);
  }
  return HttpError(ErrorKind::kConnect, "connection to " + where + " failed: " + detail);
}

void Transfer::on_curl_done(CURLcode rc) {
  if (redirect_to) return;  // follow_redirect() takes over
  if (verdict) {
    finish(std::move(verdict));
  } else if (cut || (rc == CURLE_OK && headers_done)) {
    finish(std::nullopt);
  } else if (rc == CURLE_OK) {
    finish(HttpError(ErrorKind::kConnect, "connection closed before the response headers"));
  } else {
    finish(map_error(rc));
  }
}

void Transfer::follow_redirect() {
  if (terminal || !redirect_to) return;
  std::string target = *redirect_to;
  detach();
  header_timer.cancel();
  if (status == 303 && method != "HEAD") {
    method = "GET";
  } else if ((status == 301 || status == 302) && method == "POST") {
    method = "GET";
  }
  if (method == "GET" || method == "HEAD") {
    req.body.reset();
    req.body_pieces.clear();
  }
  if (!credentials_dropped && !same_origin(url, target)) {
    // Credentials are for the origin they were given for; a hop elsewhere
    // (and any hop after it, even one back) goes without them.
    credentials_dropped = true;
    build_header_list();
  }
  start_hop(target);
}

void Transfer::head_complete() {
  headers_done = true;
  header_timer.cancel();
  bool redirect = status == 301 || status == 302 || status == 303 ||
                  status == 307 || status == 308;
  if (redirect && redirect_policy) {
    if (auto location = headers.first("location")) {
      auto target = resolve_url(url, std::string(*location));
      if (!target) {
        verdict = HttpError(ErrorKind::kRedirectRefused,
                            "invalid redirect location: " + target.error(),
                            "invalid redirect location");
        return;
      }
      if (visited.size() > kMaxHops) {
        verdict = HttpError(ErrorKind::kRedirectRefused,
                            "more than " + std::to_string(kMaxHops) + " redirects",
                            "too many redirects");
        return;
      }
      const bool keeps_body = (status == 307 || status == 308) &&
                              (req.body || !req.body_pieces.empty()) && method != "GET" &&
                              method != "HEAD";
      if (req.credential_body && keeps_body && !same_origin(url, *target)) {
        verdict = HttpError(ErrorKind::kRedirectRefused,
                            "redirect to '" + redact_url(*target) +
                                "' refused: it would send credentials to another origin",
                            "it would send credentials to another origin");
        return;
      }
      RedirectAttempt attempt{*target, visited};
      auto decision = redirect_policy(attempt);
      if (!decision) {
        verdict = HttpError(ErrorKind::kRedirectRefused,
                            "redirect to '" + redact_url(*target) +
                                "' refused: " + decision.error(),
                            decision.error());
        return;
      }
      redirect_to = *target;
      asio::post(client->strand, [self = shared_from_this()] { self->follow_redirect(); });
      return;
    }
  }
  last_data = Clock::now();
  arm_idle();
  if (head_waiter) {
    complete(std::exchange(head_waiter, nullptr), HeadEvent{std::nullopt, shared_from_this()});
  }
}

void Transfer::arm_idle() {
  if (!to.idle || terminal) return;
  idle_timer.expires_at(last_data + *to.idle);
  idle_timer.async_wait([w = weak_from_this()](boost::system::error_code ec) {
    auto self = w.lock();
    if (ec || !self || self->terminal || self->paused) return;
    if (Clock::now() - self->last_data >= *self->to.idle) {
      self->finish(HttpError(ErrorKind::kIdleTimeout,
                             "no response data for " + ms_text(*self->to.idle)));
    } else {
      self->arm_idle();
    }
  });
}

size_t Transfer::on_header(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t len = size * n;
  if (t->headers_done || t->terminal) return len;  // trailers
  t->head_bytes += len;
  if (t->head_bytes > kMaxHeadBytes) {
    t->verdict = HttpError(ErrorKind::kHeadersTooLarge,
                           "response headers exceed " + std::to_string(kMaxHeadBytes) + " bytes");
    return 0;  // ends the transfer; on_curl_done reports it
  }
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  if (line.empty()) {
    if (t->status >= 200 || t->status == 0) {
      t->head_complete();
      if (t->verdict) return 0;  // ends the transfer; on_curl_done reports it
    } else {
      t->status = 0;  // an interim 1xx block; the real head follows
      t->headers = Headers();
    }
    return len;
  }
  if (line.starts_with("HTTP/")) {
    t->headers = Headers();
    auto sp = line.find(' ');
    t->status = 0;
    t->reason.clear();
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      auto sp2 = rest.find(' ');
      std::string code(rest.substr(0, sp2));
      t->status = std::atoi(code.c_str());
      if (sp2 != std::string_view::npos) t->reason = std::string(rest.substr(sp2 + 1));
    }
    return len;
  }
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  if ((line.front() == ' ' || line.front() == '\t') && !t->headers.empty()) {
    // An obsolete folded continuation of the previous header.
    auto& list = const_cast<std::vector<Header>&>(t->headers.list());
    list.back().value += " ";
    list.back().value += trim(line);
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t->headers.add(std::string(line.substr(0, colon)),
                 std::string(trim(line.substr(colon + 1))));
  return len;
}

size_t Transfer::on_write(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t len = size * n;
  if (t->redirect_to || t->terminal) return len;  // a redirect body, or gone
  if (t->draining) {
    if (len > t->drain_left) {  // too much left: the connection goes
      t->client->drains_end_quickly = false;
      return 0;
    }
    t->drain_left -= len;
    return len;
  }
  t->last_data = Clock::now();
  std::string_view chunk(data, len);
  bool at_cap = false;
  if (t->req.max_body_bytes) {
    std::uint64_t room = *t->req.max_body_bytes - t->received;
    if (len > room) {
      if (t->req.on_cap == SizeCapMode::kFail) {
        t->verdict = HttpError(ErrorKind::kTooLarge,
                               "response body exceeds " +
                                   std::to_string(*t->req.max_body_bytes) + " bytes");
        return 0;
      }
      chunk = chunk.substr(0, room);
      at_cap = true;
    }
  }
  const std::size_t window = t->client->options.receive_window;
  std::unique_lock lock(t->mu);
  if (!at_cap && t->pending.size() >= window && !t->chunk_waiter) {
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->received += chunk.size();
  if (t->pending.empty() && chunk.size() >= kBulkWrite) {
    // Bulk data: the buffer holds a whole window from the start, so that
    // it never reallocates (a growing string copies all it holds on every
    // doubling, which on a fast link costs as much as the receive itself).
    t->pending.reserve(window + CURL_MAX_WRITE_SIZE);
  }
  t->pending.append(chunk);
  if (t->chunk_waiter && t->pending.size() >= window) {
    // A full window for a waiting reader goes out now rather than after
    // the socket action, which reads for as long as the socket has data.
    WaitPtr<ChunkEvent> w = std::exchange(t->chunk_waiter, nullptr);
    std::string out = t->take_buffer_locked();
    lock.unlock();
    t->complete(std::move(w), ChunkEvent{std::nullopt, std::move(out)});
  } else if (t->chunk_waiter && !t->queued_for_hand_over && !chunk.empty()) {
    t->queued_for_hand_over = true;
    t->client->ready.push_back(t->shared_from_this());
  }
  if (at_cap) {
    t->truncated = true;
    t->cut = true;
    return 0;  // stop reading; the rest of the body is dropped
  }
  return len;
}

size_t Transfer::on_read(char* out, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const BodyPieces& pieces = t->req.body_pieces;
  const size_t room = size * n;
  size_t filled = 0;
  while (filled < room && t->sent_piece < pieces.size()) {
    const BodyPiece& piece = pieces[t->sent_piece];
    const std::string_view text = piece.text ? std::string_view(*piece.text) : std::string_view();
    if (piece.json_string) {
      const size_t wrote = base::write_json_chars(text, t->sent_offset, out + filled, room - filled);
      filled += wrote;
      if (wrote == 0 && t->sent_offset < text.size()) break;  // the next escape needs more room
    } else {
      const size_t take = std::min(room - filled, text.size() - t->sent_offset);
      std::memcpy(out + filled, text.data() + t->sent_offset, take);
      filled += take;
      t->sent_offset += take;
    }
    if (t->sent_offset == text.size()) {
      ++t->sent_piece;
      t->sent_offset = 0;
    }
  }
  return filled;
}

int Transfer::on_seek(void* userp, curl_off_t offset, int origin) {
  // An escaped piece is sent as it is written out: the body goes back to
  // its start (a resend), nowhere else.
  if (origin != SEEK_SET || offset != 0) return CURL_SEEKFUNC_CANTSEEK;
  auto* t = static_cast<Transfer*>(userp);
  t->sent_piece = 0;
  t->sent_offset = 0;
  return CURL_SEEKFUNC_OK;
}

curl_socket_t Transfer::on_open_socket(void* userp, curlsocktype purpose,
                                       curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(userp);
  if (purpose == CURLSOCKTYPE_IPCXN && t->pin_check) {
    auto a = sockaddr_address(&addr->addr);
    bool allowed = a && std::any_of(t->pinned.begin(), t->pinned.end(),
                                    [&](const auto& p) { return same_address(p, *a); });
    if (!allowed) {
      t->address_refused = true;
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

CURLcode Transfer::on_ssl_ctx(CURL*, void* ssl_ctx, void* userp) {
  auto* trust = static_cast<const TlsTrust*>(userp);
  trust->add_roots_to(SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx)));
  return CURLE_OK;
}

std::optional<std::string> Transfer::take_pending() {
  std::string out;
  bool resume_now = false;
  {
    std::lock_guard lock(mu);
    if (caller_cancelled || pending.empty()) return std::nullopt;
    out = take_buffer_locked();
    resume_now = paused && !resume_posted;
    resume_posted = resume_posted || resume_now;
  }
  if (resume_now) {
    asio::post(client->strand, [self = shared_from_this()] {
      {
        std::lock_guard lock(self->mu);
        self->resume_posted = false;
      }
      self->resume();
    });
  }
  return out;
}

void Transfer::wait_chunk(WaitPtr<ChunkEvent> w) {
  if (auto data = take_pending()) {
    complete(std::move(w), ChunkEvent{std::nullopt, std::move(*data)});
    return;
  }
  {
    std::lock_guard lock(mu);
    if (!caller_cancelled && !ended && pending.empty()) {
      chunk_waiter = std::move(w);
      return;
    }
  }
  asio::dispatch(client->strand, [self = shared_from_this(), w = std::move(w)]() mutable {
    self->next_chunk_on_strand(std::move(w));
  });
}

void Transfer::next_chunk_on_strand(WaitPtr<ChunkEvent> h) {
  std::string out;
  {
    std::lock_guard lock(mu);
    out.swap(pending);
    if (out.empty() && !terminal) {
      chunk_waiter = std::move(h);
      return;
    }
  }
  if (out.empty()) {
    complete(std::move(h), ChunkEvent{failure, std::nullopt});
    return;
  }
  complete(std::move(h), ChunkEvent{std::nullopt, std::move(out)});
  resume();
}

void Transfer::start_drain(std::uint64_t max_bytes, Millis max_wait) {
  bool cancelled = false;
  {
    std::lock_guard lock(mu);
    cancelled = caller_cancelled;
    if (!cancelled) std::string().swap(pending);
  }
  if (terminal || cancelled) {
    cancel_by_caller();
    return;
  }
  draining = true;
  ++client->draining;
  drain_left = max_bytes;
  // Replaces the request's own limit, if any: nobody waits for the rest.
  request_timer.expires_after(max_wait);
  request_timer.async_wait([w = weak_from_this()](boost::system::error_code ec) {
    auto self = w.lock();
    if (ec || !self) return;
    self->client->drains_end_quickly = false;
    self->finish(cancelled_error());
  });
  resume();
}

void Transfer::resume() {
  {
    std::lock_guard lock(mu);
    if (!paused || terminal || !in_multi) return;
    paused = false;
  }
  last_data = Clock::now();
  curl_easy_pause(easy, CURLPAUSE_CONT);
  arm_idle();
}

// ---------------------------------------------------------------------------

namespace {

// Wraps a caller's handler into a wait whose cancellation cancels the
// transfer from the strand (see Wait).
template <class Event, class Handler>
WaitPtr<Event> make_wait(Handler&& handler, const std::shared_ptr<Transfer>& t) {
  auto w = std::make_shared<Wait<Event>>();
  w->executor = asio::prefer(asio::get_associated_executor(handler, t->client->strand),
                             asio::execution::outstanding_work.tracked);
  w->id = t->client->next_wait_id.fetch_add(1, std::memory_order_relaxed);
  // Not `=`: any_completion_handler's move assignment recurses without end
  // in this Boost release.
  asio::any_completion_handler<void(Event)> erased(std::move(handler));
  w->handler.swap(erased);
  async::ParkedCalls::of(w->executor).add(*w);
  // The type-erased handler has a cancellation slot of its own; hook that.
  auto slot = asio::get_associated_cancellation_slot(w->handler);
  if (slot.is_connected()) {
    slot.assign([wait = std::weak_ptr<Wait<Event>>(w), transfer = std::weak_ptr<Transfer>(t),
                 strand = t->client->strand, id = w->id](asio::cancellation_type) {
      if (auto p = wait.lock()) p->cancelled.store(true);
      if (auto t = transfer.lock()) t->mark_cancelled_by_caller();
      asio::post(strand, [transfer, id] {
        if (auto t = transfer.lock()) t->cancel_wait(id);
      });
    });
  }
  return w;
}

// The initiations are named function objects, not lambdas inside the
// co_await expression: GCC 12 destroys captures of such lambdas twice.
struct InitStart {
  template <class Handler>
  void operator()(Handler&& handler, std::shared_ptr<Transfer> t) const {
    auto w = make_wait<HeadEvent>(std::move(handler), t);
    auto strand = t->client->strand;
    asio::dispatch(strand, [t = std::move(t), w = std::move(w)]() mutable {
      t->start(std::move(w));
    });
  }
};

struct InitNextChunk {
  template <class Handler>
  void operator()(Handler&& handler, std::shared_ptr<Transfer> t) const {
    auto w = make_wait<ChunkEvent>(std::move(handler), t);
    t->wait_chunk(std::move(w));
  }
};

template <class Token>
auto async_start(std::shared_ptr<Transfer> t, Token&& token) {
  return asio::async_initiate<Token, void(HeadEvent)>(InitStart{}, token, std::move(t));
}

template <class Token>
auto async_next_chunk(std::shared_ptr<Transfer> t, Token&& token) {
  return asio::async_initiate<Token, void(ChunkEvent)>(InitNextChunk{}, token, std::move(t));
}

}  // namespace

Response::Response(std::shared_ptr<Transfer> t) : transfer_(std::move(t)) {
  status_ = transfer_->status;
  reason_ = transfer_->reason;
  headers_ = transfer_->headers;
  url_ = transfer_->url;
  if (auto cl = headers_.first("content-length")) {
    std::uint64_t v = 0;
    bool ok = !cl->empty();
    for (char c : *cl) {
      if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) {
        ok = false;
        break;
      }
      v = v * 10 + std::uint64_t(c - '0');
    }
    if (ok) content_length_ = v;
  }
}

Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&& o) noexcept {
  if (this != &o) {
    Response tmp(std::move(*this));
    transfer_ = std::move(o.transfer_);
    status_ = o.status_;
    reason_ = std::move(o.reason_);
    headers_ = std::move(o.headers_);
    content_length_ = o.content_length_;
    url_ = std::move(o.url_);
  }
  return *this;
}

Response::~Response() {
  if (!transfer_) return;
  // The transfer must leave the multi handle on the strand; the strand also
  // takes the last reference so curl state is freed there.
  auto strand = transfer_->client->strand;
  asio::post(strand, [t = std::move(transfer_)] {
    t->cancel_by_caller();
  });
}

bool Response::truncated() const { return transfer_ && transfer_->truncated; }

BodyPiece BodyPiece::plain(std::shared_ptr<const std::string> text) {
  BodyPiece p;
  p.size = text ? text->size() : 0;
  p.text = std::move(text);
  return p;
}

BodyPiece BodyPiece::escaped(std::shared_ptr<const std::string> text) {
  BodyPiece p;
  p.json_string = true;
  p.size = text ? base::json_string_size(*text) - 2 : 0;
  p.text = std::move(text);
  return p;
}

void Response::drain(std::uint64_t max_bytes, Millis max_wait) && {
  if (!transfer_) return;
  auto strand = transfer_->client->strand;
  asio::post(strand, [t = std::move(transfer_), max_bytes, max_wait] {
    t->start_drain(max_bytes, max_wait);
  });
}

asio::awaitable<base::Result<std::optional<std::string>, HttpError>>
Response::next_chunk() {
  if (!transfer_) {
    co_return base::Fail(HttpError(ErrorKind::kCancelled, "response already closed"));
  }
  // Bytes already buffered are taken at once, without suspending.
  if (auto data = transfer_->take_pending()) co_return std::move(data);
  ChunkEvent ev = co_await async_next_chunk(transfer_, asio::use_awaitable);
  if (ev.error) co_return base::Fail(std::move(*ev.error));
  co_return std::move(ev.data);
}

asio::awaitable<base::Result<std::string, HttpError>> Response::read_all() {
  std::string out;
  for (;;) {
    auto chunk = co_await next_chunk();
    if (!chunk) co_return base::Fail(std::move(chunk).error());
    if (!*chunk) co_return out;
    out += **chunk;
  }
}

Client::Client(std::shared_ptr<ClientImpl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

base::Result<std::shared_ptr<Client>, HttpError> Client::create(
    asio::any_io_executor executor, ClientOptions options) {
  if (!valid_header_value(options.user_agent)) {
    return base::Fail(HttpError(ErrorKind::kInvalidRequest,
                                "invalid user agent: not a valid header value"));
  }
  async::ParkedCalls& parked = async::ParkedCalls::of(executor);
  auto impl = std::make_shared<ClientImpl>(std::move(executor), std::move(options));
  parked.add(*impl);
  return std::shared_ptr<Client>(new Client(std::move(impl)));
}

asio::awaitable<base::Result<Response, HttpError>> Client::send(Request request) {
  auto t = std::make_shared<Transfer>(impl_, std::move(request));
  if (auto err = t->prepare()) co_return base::Fail(std::move(*err));
  // `t` stays referenced here until the headers arrive: while a name is
  // being resolved nothing else holds the transfer.
  HeadEvent ev = co_await async_start(t, asio::use_awaitable);
  // Curl state is freed on the strand: it takes this reference (the last
  // one when the request failed).
  asio::post(impl_->strand, [t = std::move(t)] {});
  if (ev.error) co_return base::Fail(std::move(*ev.error));
  co_return Response(std::move(ev.transfer));
}

}  // namespace brelm::http
