#include "http/client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <filesystem>
#include <future>
#include <thread>
#include <variant>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "async/channel.h"
#include "async/runtime.h"
#include "async/test_support.h"
#include "base/json_string.h"
#include "tests/support/loopback_server.h"

namespace brelm::http {
namespace {

namespace asio = boost::asio;
using brelm::testing::LoopbackServer;
using brelm::testing::Reply;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// A port on 127.0.0.1 where nothing listens.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Runs the io_context on two threads so the client's strand is exercised.
class HttpClientTest : public ::testing::Test {
 protected:
  HttpClientTest() : guard_(asio::make_work_guard(ioc_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~HttpClientTest() override {
    guard_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }

  std::shared_ptr<Client> trusting_client(TlsTrust tls) {
    ClientOptions o;
    o.tls = std::move(tls);
    return make_client(std::move(o));
  }
  std::shared_ptr<Client> make_client(ClientOptions o = {}) {
    o.use_proxies = false;
    auto c = Client::create(ioc_.get_executor(), std::move(o));
    EXPECT_TRUE(c) << c.error().message;
    return *c;
  }

  // Every result type goes through one compiled spawn (run of void).
  template <class T>
  T run(asio::awaitable<T> a) {
    std::optional<T> out;
    run(store(std::move(a), out));
    return std::move(*out);
  }
  template <class T>
  static asio::awaitable<void> store(asio::awaitable<T> a, std::optional<T>& out) {
    out.emplace(co_await std::move(a));
  }
  void run(asio::awaitable<void> a) {
    auto promise = std::make_shared<std::promise<void>>();
    auto fut = promise->get_future();
    // On a strand, as every task of the runtime: a cancellation is emitted
    // where the cancelled coroutine runs.
    asio::co_spawn(
        asio::make_strand(ioc_),
        [promise, a = std::move(a)]() mutable -> asio::awaitable<void> {
          co_await std::move(a);
          promise->set_value();
        },
        [promise](std::exception_ptr e) {
          if (e) promise->set_exception(e);
        });
    if (fut.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish";
      std::abort();
    }
    fut.get();
  }

  // Sends a request and reads the whole body.
  struct Fetched {
    int status = 0;
    std::string reason;
    Headers headers;
    std::optional<std::uint64_t> content_length;
    std::string body;
    std::string url;
    bool truncated = false;
  };
  base::Result<Fetched, HttpError> fetch(Client& c, Request r) {
    return run([&]() -> asio::awaitable<base::Result<Fetched, HttpError>> {
      auto resp = co_await c.send(std::move(r));
      if (!resp) co_return base::Fail(resp.error());
      Fetched f{resp->status(),  resp->reason(), resp->headers(),
                resp->content_length(), "", resp->url(), false};
      auto body = co_await resp->read_all();
      if (!body) co_return base::Fail(body.error());
      f.body = std::move(*body);
      f.truncated = resp->truncated();
      co_return f;
    }());
  }

  static Request req(std::string url, std::string method = "GET") {
    Request r;
    r.url = std::move(url);
    r.method = std::move(method);
    return r;
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

TEST_F(HttpClientTest, GetAndPostCarryHeadersAndBodies) {
  LoopbackServer server;
  server.enqueue(Reply::text(200, "hello").header("X-Multi", "a").header("x-multi", "b"));
  server.enqueue(Reply::text(201, "{}", "application/json"));
  ClientOptions o;
  o.user_agent = "brelm-test/1";
  auto client = make_client(o);

  auto got = fetch(*client, req(server.url("/a?x=1")));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->reason, "OK");
  EXPECT_EQ(got->body, "hello");
  EXPECT_EQ(got->content_length, 5u);
  EXPECT_EQ(got->url, server.url("/a?x=1"));
  EXPECT_EQ(got->headers.first("content-type"), "text/plain");
  EXPECT_EQ(got->headers.all("X-MULTI"), (std::vector<std::string_view>{"a", "b"}));

  Request post = req(server.url("/p"), "POST");
  post.headers = {{"Content-Type", "application/json"},
                  {"X-Dup", "1"}, {"X-Dup", "2"}, {"X-Empty", ""},
                  {"User-Agent", "override/2"}};
  post.body = std::string(200000, 'z');  // big enough for curl to want Expect
  got = fetch(*client, std::move(post));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->status, 201);

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/a?x=1");
  EXPECT_EQ(reqs[0].header("user-agent"), "brelm-test/1");
  EXPECT_FALSE(reqs[0].header("content-type"));
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].body.size(), 200000u);
  EXPECT_EQ(reqs[1].header_count("content-type"), 1u);
  EXPECT_EQ(reqs[1].header("content-type"), "application/json");
  EXPECT_EQ(reqs[1].header_count("x-dup"), 2u);
  EXPECT_EQ(reqs[1].header("x-empty"), "");
  EXPECT_EQ(reqs[1].header("user-agent"), "override/2");
  EXPECT_FALSE(reqs[1].header("expect"));
  // Both requests went over one kept-alive connection.
  EXPECT_EQ(server.connections_accepted(), 1);
}

TEST_F(HttpClientTest, OtherMethodsAndBodylessPosts) {
  LoopbackServer server;
  server.set_handler([](const auto& r) { return Reply::text(200, r.method + ":" + r.body); });
  auto client = make_client();
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::string want;
  };
  for (const Case& c : {Case{"DELETE", std::nullopt, "DELETE:"},
                        Case{"PUT", "x", "PUT:x"},
                        Case{"POST", std::nullopt, "POST:"},
                        Case{"PATCH", "", "PATCH:"}}) {
    Request r = req(server.url("/"), c.method);
    r.body = c.body;
    auto got = fetch(*client, std::move(r));
    ASSERT_TRUE(got) << c.method << ": " << got.error().message;
    EXPECT_EQ(got->body, c.want);
  }
  auto head = fetch(*client, req(server.url("/"), "HEAD"));
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(head->body, "");
}

TEST_F(HttpClientTest, StreamsChunksAsTheyArrive) {
  LoopbackServer server;
  server.enqueue(Reply::sse({"data: one\n\n", "data: two\n\n", "data: three\n\n"}, 50ms));
  auto client = make_client();
  auto chunks = run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto resp = co_await client->send(req(server.url("/sse")));
    EXPECT_TRUE(resp);
    if (!resp) co_return out;
    EXPECT_FALSE(resp->content_length());
    for (;;) {
      auto c = co_await resp->next_chunk();
      EXPECT_TRUE(c);
      if (!c || !*c) break;
      out.push_back(**c);
    }
    co_return out;
  }());
  // The 50 ms gaps keep the events apart.
  EXPECT_EQ(chunks, (std::vector<std::string>{"data: one\n\n", "data: two\n\n",
                                              "data: three\n\n"}));
}

TEST_F(HttpClientTest, InvalidRequestsFailBeforeAnythingIsSent) {
  LoopbackServer server;
  auto client = make_client();
  struct Case {
    std::string name;
    std::string value;
    bool ok;
  };
  const Case kCases[] = {
      {"X-Ok", "tab\tand \x80\xff high bytes", true},
      {"X-Crlf", "a\r\nInjected: 1", false},
      {"X-Lf", "a\nb", false},
      {"X-Nul", std::string("a\0b", 3), false},
      {"X-Del", "a\x7f", false},
      {"Bad Name", "v", false},
      {"Bad:Name", "v", false},
      {"", "v", false},
  };
  for (const Case& c : kCases) {
    server.enqueue(Reply::text(200, "ok"));
    Request r = req(server.url("/"));
    r.headers = {{c.name, c.value}};
    auto got = fetch(*client, std::move(r));
    EXPECT_EQ(got.ok(), c.ok) << c.name;
    if (!c.ok && !got) {
      EXPECT_EQ(got.error().kind, ErrorKind::kInvalidRequest) << c.name;
    }
  }
  for (std::string url : {"ftp://127.0.0.1/x", "not a url", "http://"}) {
    auto got = fetch(*client, req(url));
    ASSERT_FALSE(got) << url;
    EXPECT_EQ(got.error().kind, ErrorKind::kInvalidRequest) << url;
  }
  EXPECT_EQ(server.requests().size(), 1u);  // only the valid one
  ClientOptions bad;
  bad.user_agent = "x\ny";
  EXPECT_FALSE(Client::create(ioc_.get_executor(), bad));
}

TEST_F(HttpClientTest, PausedReaderHoldsTheServerAtABoundedWindow) {
  LoopbackServer server;
  constexpr std::uint64_t kBody = 96ull << 20;
  server.enqueue(Reply().generate(kBody));
  auto client = make_client();

  std::string first;
  auto resp = run([&]() -> asio::awaitable<Response> {
    auto r = co_await client->send(req(server.url("/big")));
    EXPECT_TRUE(r);
    auto c = co_await r->next_chunk();
    EXPECT_TRUE(c && *c);
    first = **c;
    co_return std::move(*r);
  }());

  // While nobody reads, the server can only fill the socket buffers and
  // the client's window; wait until it stops making progress.
  std::uint64_t last = 0;
  int still = 0;
  for (int i = 0; i < 200 && still < 5; ++i) {
    std::this_thread::sleep_for(100ms);
    std::uint64_t now = server.body_bytes_sent();
    still = now == last ? still + 1 : 0;
    last = now;
  }
  EXPECT_EQ(still, 5) << "server never stopped sending";
  EXPECT_LT(server.body_bytes_sent(), 32ull << 20);

  auto rest = run([&]() -> asio::awaitable<std::uint64_t> {
    std::uint64_t total = first.size();
    bool pattern_ok = true;
    for (;;) {
      auto c = co_await resp.next_chunk();
      EXPECT_TRUE(c) << c.error().message;
      if (!c || !*c) break;
      for (std::size_t i = 0; i < (*c)->size(); i += 4093) {
        pattern_ok &= (**c)[i] == Reply::pattern(total + i);
      }
      total += (*c)->size();
    }
    EXPECT_TRUE(pattern_ok);
    co_return total;
  }());
  EXPECT_EQ(rest, kBody);
}

TEST_F(HttpClientTest, CancellingOrDroppingStopsTheTransfer) {
  LoopbackServer server;
  auto client = make_client();
  auto stalled_body = [] {
    Reply r;
    r.framing = Reply::Framing::kChunked;
    return r.chunk("first").stall();
  };

  // Cancelled while waiting for the next chunk.
  server.enqueue(stalled_body());
  auto outcome = run([&]() -> asio::awaitable<std::optional<HttpError>> {
    auto r = co_await client->send(req(server.url("/1")));
    if (!r) co_return r.error();
    auto c = co_await r->next_chunk();
    EXPECT_TRUE(c && *c && **c == "first");
    asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
    auto which = co_await (r->next_chunk() || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(which.index(), 1u);  // the timer won; the read was cancelled
    auto after = co_await r->next_chunk();
    if (after) co_return std::nullopt;
    co_return after.error();
  }());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, ErrorKind::kCancelled);
  EXPECT_TRUE(LoopbackServer::wait_until([&] { return server.client_aborts() == 1; }));

  // Cancelled while waiting for the headers, once the request is at the
  // server: cancelled before, it would leave the silent reply queued for
  // the next request.
  Reply silent;
  silent.stall_before_head = true;
  server.enqueue(silent);
  run([&]() -> asio::awaitable<int> {
    auto arrived = [&]() -> asio::awaitable<void> {
      asio::steady_timer tick(co_await asio::this_coro::executor);
      while (server.requests().size() < 2) {
        tick.expires_after(1ms);
        co_await tick.async_wait(asio::use_awaitable);
      }
    };
    auto which = co_await (client->send(req(server.url("/2"))) || arrived());
    EXPECT_EQ(which.index(), 1u);
    co_return 0;
  }());
  EXPECT_TRUE(LoopbackServer::wait_until([&] { return server.client_aborts() == 2; }));

  // A response dropped in the middle of its body.
  server.enqueue(stalled_body());
  run([&]() -> asio::awaitable<int> {
    auto r = co_await client->send(req(server.url("/3")));
    EXPECT_TRUE(r);
    co_return 0;
  }());
  EXPECT_TRUE(LoopbackServer::wait_until([&] { return server.client_aborts() == 3; }));
}

Reply never_answers() {
  Reply r;
  r.stall_before_head = true;
  return r;
}

Reply stalls_after_a_chunk() {
  Reply r;
  r.framing = Reply::Framing::kChunked;
  r.chunk("a").stall();
  return r;
}

Timeouts limits(std::optional<Millis> headers, std::optional<Millis> idle,
                std::optional<Millis> request = std::nullopt) {
  Timeouts t;
  t.headers = headers;
  t.idle = idle;
  t.request = request;
  return t;
}

TEST_F(HttpClientTest, EachTimeoutIsToldApart) {
  struct Case {
    std::string name;
    Reply reply;
    Timeouts timeouts;
    ErrorKind want;
    bool headers_arrive;
  };
  const Reply no_head = never_answers();
  const Reply silent_body = stalls_after_a_chunk();
  Reply dribble;
  dribble.framing = Reply::Framing::kChunked;
  for (int i = 0; i < 100; ++i) dribble.chunk("x").delay(100ms);
  std::vector<Case> cases = {
      {"header", no_head, limits(200ms, {}, {}), ErrorKind::kHeaderTimeout, false},
      {"idle", silent_body, limits(5s, 200ms, {}), ErrorKind::kIdleTimeout, true},
      {"request", dribble, limits({}, 5s, 600ms), ErrorKind::kRequestTimeout, true},
      // The header limit does not cut a body that keeps arriving.
      {"slow body", dribble, limits(300ms, 5s, 1500ms), ErrorKind::kRequestTimeout, true},
  };
  for (auto& c : cases) {
    LoopbackServer server;
    server.enqueue(c.reply);
    auto client = make_client();
    Request r = req(server.url("/?secret=s3cr3t"));
    r.timeouts = c.timeouts;
    auto [head_error, body_error] = run([&]() -> asio::awaitable<std::pair<std::optional<HttpError>, std::optional<HttpError>>> {
      auto resp = co_await client->send(r);
      if (!resp) co_return std::pair{std::optional(resp.error()), std::optional<HttpError>()};
      auto body = co_await resp->read_all();
      if (body) co_return std::pair{std::optional<HttpError>(), std::optional<HttpError>()};
      co_return std::pair{std::optional<HttpError>(), std::optional(body.error())};
    }());
    const std::optional<HttpError>& err = c.headers_arrive ? body_error : head_error;
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err->kind, c.want) << c.name << ": " << err->message;
    EXPECT_TRUE(err->is_timeout()) << c.name;
    EXPECT_EQ(err->message.find("s3cr3t"), std::string::npos) << err->message;
  }
}

TEST_F(HttpClientTest, ClientLimitsHoldUnlessARequestLiftsThem) {
  // A client built with default options has every limit but the total.
  const Timeouts d = ClientOptions().timeouts;
  EXPECT_EQ(d.connect, Millis(30'000));
  EXPECT_EQ(d.headers, Millis(60'000));
  EXPECT_EQ(d.idle, Millis(300'000));
  EXPECT_FALSE(d.request);

  const Reply no_head = never_answers();
  const Reply stalls_after_head = stalls_after_a_chunk();
  Reply pauses;
  pauses.framing = Reply::Framing::kChunked;
  pauses.chunk("a").delay(800ms).chunk("b");
  struct Case {
    std::string name;
    Reply reply;
    Timeouts client;
    Timeouts request;
    std::optional<ErrorKind> want;  // nullopt: the whole body arrives
  };
  const Case kCases[] = {
      {"silent peer", no_head, limits(200ms, {}), {}, ErrorKind::kHeaderTimeout},
      {"stall after the headers", stalls_after_head, limits({}, 200ms), {}, ErrorKind::kIdleTimeout},
      {"request's own limit first", stalls_after_head, limits({}, 60s), limits({}, 200ms),
       ErrorKind::kIdleTimeout},
      {"request lifts the limit", pauses, limits({}, 200ms), limits({}, kNoLimit), std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    server.enqueue(c.reply);
    ClientOptions o;
    o.timeouts = c.client;
    auto client = make_client(o);
    Request r = req(server.url("/"));
    r.timeouts = c.request;
    auto got = fetch(*client, std::move(r));
    if (!c.want) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->body, "ab");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, *c.want) << got.error().message;
    }
  }
}

TEST_F(HttpClientTest, ConnectFailuresAndBrokenBodies) {
  auto client = make_client();
  auto refused = fetch(*client, req("http://127.0.0.1:" + std::to_string(closed_port()) +
                                    "/x?api_key=TOPSECRET"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::kConnect);
  EXPECT_EQ(refused.error().message.find("TOPSECRET"), std::string::npos)
      << refused.error().message;

  LoopbackServer server;
  server.enqueue(Reply().header("Content-Length", "1000").chunk("only ten!!").close());
  auto cut = fetch(*client, req(server.url("/cut")));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, ErrorKind::kBodyRead) << cut.error().message;

  Reply hang_up;
  hang_up.close_before_head = true;
  server.enqueue(hang_up);
  auto nothing = fetch(*client, req(server.url("/nothing")));
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().kind, ErrorKind::kConnect) << nothing.error().message;
}

TEST_F(HttpClientTest, AHeaderFloodIsItsOwnFailure) {
  struct Case {
    std::string name;
    int count;
    std::size_t value_size;
  };
  const Case kCases[] = {
      {"many headers", 400, 1000},
      {"one giant header", 1, 200'000},
  };
  LoopbackServer server;
  auto client = make_client();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Reply flood = Reply::text(200, "body");
    for (int i = 0; i < c.count; ++i) {
      flood.header("X-Flood-" + std::to_string(i), std::string(c.value_size, 'f'));
    }
    server.enqueue(flood);
    auto got = fetch(*client, req(server.url("/")));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, ErrorKind::kHeadersTooLarge) << got.error().message;
  }
  // A generous but bounded head still passes.
  Reply many = Reply::text(200, "body");
  for (int i = 0; i < 100; ++i) many.header("X-Many-" + std::to_string(i), std::string(1000, 'm'));
  server.enqueue(many);
  auto got = fetch(*client, req(server.url("/")));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->headers.size(), 102u);
}

TEST_F(HttpClientTest, SizeCapFailsOrTruncates) {
  LoopbackServer server;
  server.set_handler([](const auto&) { return Reply().generate(300000); });
  auto client = make_client();
  Request capped = req(server.url("/"));
  capped.max_body_bytes = 1000;
  auto failed = fetch(*client, capped);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::kTooLarge);

  capped.on_cap = SizeCapMode::kTruncate;
  auto cut = fetch(*client, capped);
  ASSERT_TRUE(cut) << cut.error().message;
  EXPECT_EQ(cut->body.size(), 1000u);
  EXPECT_TRUE(cut->truncated);
  EXPECT_EQ(cut->content_length, 300000u);

  capped.max_body_bytes = 300000;  // exactly the body: no cut
  auto whole = fetch(*client, capped);
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(whole->body.size(), 300000u);
  EXPECT_FALSE(whole->truncated);
}

TEST_F(HttpClientTest, RedirectsAreDecidedPerHop) {
  LoopbackServer server;
  server.set_handler([&](const testing::RecordedRequest& r) {
    if (r.target == "/a") return Reply::redirect(302, "/b?t=1");
    if (r.target == "/b?t=1") return Reply::redirect(307, server.url("/c"));
    if (r.target == "/post") return Reply::redirect(303, "/c");
    if (r.target == "/keep") return Reply::redirect(308, "/c");
    if (r.target == "/away") return Reply::redirect(301, "http://localhost:1/x?token=SECRET");
    return Reply::text(200, r.method + " " + r.body);
  });

  std::vector<std::pair<std::string, std::vector<std::string>>> seen;
  std::mutex mu;
  ClientOptions o;
  o.redirect_policy = [&](const RedirectAttempt& a) -> base::Result<void, std::string> {
    std::lock_guard lock(mu);
    seen.emplace_back(std::string(a.target),
                      std::vector<std::string>(a.previous.begin(), a.previous.end()));
    if (a.target.find("localhost") != std::string_view::npos) {
      return base::Fail(std::string("cross-origin redirect refused"));
    }
    return {};
  };
  auto client = make_client(o);

  auto got = fetch(*client, req(server.url("/a")));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->url, server.url("/c"));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, server.url("/b?t=1"));
  EXPECT_EQ(seen[0].second, std::vector<std::string>{server.url("/a")});
  EXPECT_EQ(seen[1].first, server.url("/c"));
  EXPECT_EQ(seen[1].second, (std::vector<std::string>{server.url("/a"), server.url("/b?t=1")}));

  Request post = req(server.url("/post"), "POST");
  post.body = "payload";
  got = fetch(*client, post);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->body, "GET ");  // 303 turns the POST into a GET
  post.url = server.url("/keep");
  got = fetch(*client, post);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->body, "POST payload");  // 308 keeps method and body

  got = fetch(*client, req(server.url("/away")));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ErrorKind::kRedirectRefused);
  EXPECT_EQ(got.error().cause, "cross-origin redirect refused");
  EXPECT_NE(got.error().message.find("cross-origin redirect refused"), std::string::npos);
  EXPECT_EQ(got.error().message.find("SECRET"), std::string::npos) << got.error().message;

  // Without a policy the 3xx comes back as it is.
  auto plain = make_client();
  got = fetch(*plain, req(server.url("/a")));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->status, 302);
  EXPECT_EQ(got->headers.first("location"), "/b?t=1");
}

// A response given up through drain() leaves its connection to the next
// request once the rest of its body has come (the next request waits for
// it); a rest larger than the drain may take closes the connection, as
// dropping the response does, and the client no longer waits for drains.
TEST_F(HttpClientTest, ADrainedResponseLeavesItsConnectionToTheNext) {
  LoopbackServer server;
  // The body's end comes after the stream's own end marker, once the
  // reader has given the response up (the n-th drain): a rest that came
  // before would end the body whole, whatever its size.
  std::atomic<int> drains{0};
  const auto stream = [&drains](std::string rest, int n) {
    return Reply::sse({"data: a\n\n", "data: [DONE]\n\n"})
        .then_call([&drains, n] { (void)LoopbackServer::wait_until([&] { return drains.load() >= n; }); })
        .chunk(std::move(rest));
  };
  server.enqueue(stream("", 1));
  server.enqueue(Reply::text(200, "next"));
  server.enqueue(stream(std::string(5000, 'z'), 2));
  server.enqueue(Reply::text(200, "next"));
  server.enqueue(Reply::text(200, "next"));
  auto client = make_client();
  // Reads up to the end marker, drains, then asks again.
  const auto read_then_next = [&] {
    run([&]() -> asio::awaitable<void> {
      auto resp = co_await client->send(req(server.url("/stream")));
      EXPECT_TRUE(resp);
      std::string seen;
      while (resp && seen.find("[DONE]") == std::string::npos) {
        auto chunk = co_await resp->next_chunk();
        if (!chunk || !*chunk) break;
        seen += **chunk;
      }
      std::move(*resp).drain(1000, 10s);
      ++drains;
    }());
    auto next = fetch(*client, req(server.url("/next")));
    EXPECT_TRUE(next && next->body == "next");
  };
  read_then_next();
  EXPECT_EQ(server.connections_accepted(), 1);
  read_then_next();  // 5,000 bytes left: more than the drain takes
  EXPECT_EQ(server.connections_accepted(), 2);
  EXPECT_TRUE(fetch(*client, req(server.url("/next"))));
  EXPECT_EQ(server.connections_accepted(), 2);
}

// A body in pieces goes out joined, whatever their sizes (empty ones, and
// ones larger than curl's upload buffer), an escaped piece as the content
// of a JSON string, and a hop that keeps the body sends it again from its
// start.
TEST_F(HttpClientTest, ABodyInPiecesGoesOutWholeOnEveryHop) {
  LoopbackServer server;
  server.set_handler([&](const testing::RecordedRequest& r) {
    if (r.target == "/keep") return Reply::redirect(308, "/c");
    return Reply::text(200, r.method + " " + std::to_string(r.body.size()));
  });
  ClientOptions o;
  o.redirect_policy = [](const RedirectAttempt&) -> base::Result<void, std::string> { return {}; };
  auto client = make_client(o);
  const std::string big(300000, 'x');
  std::string lines;  // escapes all along, across the upload buffer's ends
  for (int i = 0; i < 20000; ++i) lines += "line \"" + std::to_string(i) + "\"\n";
  Request post = req(server.url("/keep"), "POST");
  for (const std::string& piece : {std::string(), std::string("ab"), big, std::string(), std::string("cd")}) {
    post.body_pieces.push_back(BodyPiece::plain(std::make_shared<const std::string>(piece)));
  }
  post.body_pieces.push_back(BodyPiece::escaped(std::make_shared<const std::string>(lines)));
  std::string escaped;
  base::append_json_string(escaped, lines);
  const std::string want = "ab" + big + "cd" + escaped.substr(1, escaped.size() - 2);
  auto got = fetch(*client, std::move(post));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->body, "POST " + std::to_string(want.size()));
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) EXPECT_TRUE(r.body == want) << r.body.size();
}

TEST(SameOrigin, SchemeHostAndPortWithDefaults) {
  struct Case {
    std::string_view a, b;
    bool same;
  };
  constexpr Case kCases[] = {
      {"http://a.example/x", "http://a.example:80/y?q=1", true},
      {"https://a.example/", "HTTPS://A.Example:443/", true},
      {"http://[::1]:80/", "http://[::1]/", true},
      {"http://a.example/", "https://a.example/", false},
      {"http://a.example:80/", "https://a.example:80/", false},  // scheme alone
      {"http://a.example/", "http://b.example/", false},
      {"http://a.example:8080/", "http://a.example:8081/", false},
      {"http://127.0.0.1/", "http://localhost/", false},
      {"not a url", "not a url", false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(same_origin(c.a, c.b), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(same_origin(c.b, c.a), c.same) << c.b << " vs " << c.a;
  }
}

TEST_F(HttpClientTest, RedirectsToAnotherOriginGoWithoutCredentials) {
  LoopbackServer a;
  LoopbackServer b;
  const std::string a_by_name = "http://localhost:" + std::to_string(a.port());
  auto route = [&](const testing::RecordedRequest& r) {
    if (r.target == "/same") return Reply::redirect(302, "/end");
    if (r.target == "/port") return Reply::redirect(307, b.url("/end"));
    if (r.target == "/host") return Reply::redirect(301, a_by_name + "/end");
    if (r.target == "/away-and-back") return Reply::redirect(302, a_by_name + "/back");
    if (r.target == "/back") return Reply::redirect(302, a.url("/end"));
    return Reply::text(200, "end");
  };
  a.set_handler(route);
  b.set_handler(route);
  ClientOptions o;
  o.redirect_policy = [](const RedirectAttempt&) -> base::Result<void, std::string> {
    return {};
  };
  auto client = make_client(o);

  struct Case {
    std::string start;
    LoopbackServer* lands_on;
    bool credentials_kept;
  };
  const Case kCases[] = {
      {"/same", &a, true},
      {"/port", &b, false},
      {"/host", &a, false},
      // Once dropped they stay dropped, even back on the first origin.
      {"/away-and-back", &a, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.start);
    std::size_t seen = c.lands_on->requests().size();
    Request r = req(a.url(c.start));
    r.headers = {{"Authorization", "Bearer tok"}, {"Proxy-Authorization", "Basic cHJveHk="},
                 {"Cookie", "sid=1"}, {"X-Api-Key", "k3y"}, {"X-Plain", "stays"}};
    r.sensitive_headers = {"x-api-key"};
    auto got = fetch(*client, std::move(r));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->body, "end");
    auto reqs = c.lands_on->requests();
    ASSERT_GT(reqs.size(), seen);
    const testing::RecordedRequest& end = reqs.back();
    EXPECT_EQ(end.target, "/end");
    for (std::string_view name : {"authorization", "proxy-authorization", "cookie", "x-api-key"}) {
      EXPECT_EQ(end.header(name).has_value(), c.credentials_kept) << name;
    }
    EXPECT_EQ(end.header("x-plain"), "stays");
  }

  // A body holding credentials goes again to its own origin only.
  struct BodyCase {
    std::string start;
    bool followed;
  };
  for (const BodyCase& c : {BodyCase{"/port", false}, BodyCase{"/host", true},  // 301: GET, no body
                            BodyCase{"/same", true}}) {
    SCOPED_TRACE(c.start);
    const std::size_t seen = b.requests().size();
    Request r = req(a.url(c.start), "POST");
    r.body = "client_secret=s3cret";
    r.credential_body = true;
    auto got = fetch(*client, std::move(r));
    ASSERT_EQ(got.ok(), c.followed);
    if (!got) {
      EXPECT_EQ(got.error().kind, ErrorKind::kRedirectRefused);
      EXPECT_EQ(b.requests().size(), seen);
    }
  }
  for (const auto& r : b.requests()) EXPECT_EQ(r.body.find("s3cret"), std::string::npos);
}

TEST_F(HttpClientTest, AddressFilterChecksAndPinsEveryConnection) {
  LoopbackServer server;
  server.set_handler([](const auto&) { return Reply::text(200, "ok"); });
  std::mutex mu;
  std::vector<std::string> hosts;
  ClientOptions o;
  o.address_filter = [&](const std::string& host, std::vector<asio::ip::address> addrs)
      -> base::Result<std::vector<asio::ip::address>, std::string> {
    {
      std::lock_guard lock(mu);
      hosts.push_back(host);
    }
    std::vector<asio::ip::address> keep;
    for (const auto& a : addrs) {
      if (a.is_v4()) keep.push_back(a);
    }
    return keep;
  };
  auto client = make_client(o);
  std::string port = std::to_string(server.port());
  auto got = fetch(*client, req("http://localhost:" + port + "/"));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->body, "ok");
  EXPECT_EQ(hosts, std::vector<std::string>{"localhost"});

  // Refused: nothing connects, and the caller's message comes back.
  ClientOptions deny;
  deny.address_filter = [](const std::string&, std::vector<asio::ip::address>)
      -> base::Result<std::vector<asio::ip::address>, std::string> {
    return base::Fail(std::string("non-public address denied"));
  };
  auto denied = make_client(deny);
  for (std::string url : {"http://localhost:" + port + "/", server.url("/")}) {
    got = fetch(*denied, req(url));
    ASSERT_FALSE(got) << url;
    EXPECT_EQ(got.error().kind, ErrorKind::kAddressRefused) << url;
    EXPECT_EQ(got.error().cause, "non-public address denied");
  }

  // The connection goes to the accepted address, not to a fresh lookup:
  // pinning localhost to 127.0.0.2 misses the server on 127.0.0.1.
  ClientOptions pin;
  pin.address_filter = [](const std::string&, std::vector<asio::ip::address>)
      -> base::Result<std::vector<asio::ip::address>, std::string> {
    return std::vector{asio::ip::make_address("127.0.0.2")};
  };
  auto pinned = make_client(pin);
  got = fetch(*pinned, req("http://localhost:" + port + "/"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ErrorKind::kConnect) << got.error().message;
  EXPECT_EQ(server.connections_accepted(), 1);
}

TEST_F(HttpClientTest, ConnectTimeoutWhenTheListenQueueIsFull) {
  // A listener that never accepts, with its queue filled, leaves further
  // SYNs unanswered on Linux.
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 0), 0);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  auto client = make_client();
  Request r = req("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/");
  r.timeouts.connect = 300ms;
  r.timeouts.headers = 30s;
  auto got = fetch(*client, r);
  for (int fd : fillers) ::close(fd);
  ::close(lfd);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ErrorKind::kConnectTimeout) << got.error().message;
}

// The trust policy is process-wide; each TLS test starts from a clean one.
void reset_tls_policy() {
  tls_policy::set_insecure(false);
  tls_policy::clear_extra_root_certs();
}

TEST_F(HttpClientTest, TlsTrustIsTakenWhenTheClientIsBuilt) {
  reset_tls_policy();
  auto pki = testing::make_test_pki();
  LoopbackServer server(LoopbackServer::Tls{pki.server_cert, pki.server_key});
  server.set_handler([](const auto&) { return Reply::text(200, "secure"); });

  auto before = trusting_client(tls_policy::snapshot());
  auto got = fetch(*before, req(server.url("/")));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ErrorKind::kTls) << got.error().message;

  auto added = tls_policy::set_extra_root_certs_pem(pki.ca_pem);
  ASSERT_TRUE(added) << added.error().message;
  EXPECT_EQ(*added, 1u);
  auto after = trusting_client(tls_policy::snapshot());
  got = fetch(*after, req(server.url("/")));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->body, "secure");

  // The older client keeps the trust it was built with, side by side with
  // the newer one.
  got = fetch(*before, req(server.url("/")));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ErrorKind::kTls);

  tls_policy::clear_extra_root_certs();
  tls_policy::set_insecure(true);
  auto unverified = trusting_client(tls_policy::snapshot());
  EXPECT_TRUE(tls_policy::snapshot().insecure());
  got = fetch(*unverified, req(server.url("/")));
  ASSERT_TRUE(got) << got.error().message;
  tls_policy::set_insecure(false);
}

TEST(TlsPolicyTest, BundlesParseWhollyOrNotAtAll) {
  reset_tls_policy();
  auto pki = testing::make_test_pki();
  auto added = tls_policy::set_extra_root_certs_pem(pki.ca_pem + pki.ca_pem);
  ASSERT_TRUE(added) << added.error().message;
  EXPECT_EQ(*added, 2u);
  EXPECT_EQ(tls_policy::snapshot().extra_root_count(), 2u);

  // Garbage, and text without any certificate (a wrong file), are refused.
  const std::string kBad[] = {
      "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n",
      pki.ca_pem + "-----BEGIN CERTIFICATE-----\n!!!\n-----END CERTIFICATE-----\n",
      "",
      "just some text\n",
      "-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5\n-----END PRIVATE KEY-----\n",
  };
  for (const auto& pem : kBad) {
    SCOPED_TRACE(pem);
    auto st = tls_policy::set_extra_root_certs_pem(pem);
    EXPECT_FALSE(st);
    EXPECT_EQ(tls_policy::snapshot().extra_root_count(), 2u);  // unchanged
    EXPECT_FALSE(tls_policy::trust_from_pem(pem, false));
  }
  tls_policy::clear_extra_root_certs();
  EXPECT_EQ(tls_policy::snapshot().extra_root_count(), 0u);
  EXPECT_FALSE(tls_policy::snapshot().insecure());
}

int open_descriptors() {
  return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                        std::filesystem::directory_iterator()));
}

TEST_F(HttpClientTest, ClosingAClientLeavesNoDescriptorsBehind) {
  LoopbackServer server;
  server.set_handler([](const auto&) { return Reply::text(200, "ok"); });
  // Warm up lazily created process-wide state (curl, resolver threads).
  {
    auto warm = make_client();
    ASSERT_TRUE(fetch(*warm, req("http://localhost:" + std::to_string(server.port()) + "/")));
  }
  int before = open_descriptors();
  {
    auto client = make_client();
    for (int i = 0; i < 20; ++i) {
      // Host names go through curl's own resolver, literals do not.
      std::string url = i % 2 ? server.url("/") : "http://localhost:" +
                                                      std::to_string(server.port()) + "/";
      auto got = fetch(*client, req(url));
      ASSERT_TRUE(got) << got.error().message;
    }
  }
  EXPECT_TRUE(LoopbackServer::wait_until([&] { return open_descriptors() <= before; }))
      << open_descriptors() << " open, " << before << " before";
}

// A client that goes to the loopback server directly; null when it could
// not be made.
std::shared_ptr<Client> direct_client(const asio::any_io_executor& ex) {
  ClientOptions options;
  options.use_proxies = false;
  auto made = Client::create(ex, std::move(options));
  EXPECT_TRUE(made);
  return made ? *made : nullptr;
}

// A context that ends while a caller waits in a client (for the headers,
// for the next chunk) destroys that call, as it destroys those waiting on
// its own operations: the caller's frame, and the client it holds, go.
TEST(HttpClientEnd, CallsStillWaitingGoWithTheirContext) {
  LoopbackServer server;
  for (const bool headers : {false, true}) {
    SCOPED_TRACE(headers ? "waiting for the headers" : "waiting for a chunk");
    server.enqueue(headers ? never_answers() : stalls_after_a_chunk());
    std::weak_ptr<Client> weak;
    auto waiting = std::make_shared<std::atomic<bool>>(false);
    {
      asio::io_context ioc;
      std::shared_ptr<Client> client = direct_client(ioc.get_executor());
      ASSERT_TRUE(client);
      weak = client;
      Request request;
      request.url = server.url("/");
      asio::co_spawn(
          asio::make_strand(ioc),
          [](std::shared_ptr<Client> client, Request request,
             std::shared_ptr<std::atomic<bool>> waiting) -> asio::awaitable<void> {
            auto response = co_await client->send(std::move(request));
            if (!response) co_return;
            auto first = co_await response->next_chunk();
            waiting->store(true);
            auto never = co_await response->next_chunk();
          }(std::move(client), std::move(request), waiting),
          asio::detached);
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (std::chrono::steady_clock::now() < until &&
             !(headers ? !server.requests().empty() : waiting->load())) {
        ioc.run_for(10ms);
      }
      ASSERT_TRUE(headers ? !server.requests().empty() : waiting->load());
      ioc.run_for(50ms);
      EXPECT_FALSE(weak.expired());
    }
    EXPECT_TRUE(weak.expired());
  }
}

// A runtime that ends drops the calls its coroutines still wait in, in the
// primitives' queues and in the clients alike, through the one record of
// its context. Each frame here owns what it waits on (the receive its
// channel's sender, the request its client and transfer), so only its own
// entry's drop frees it.
TEST(HttpClientEnd, ARuntimeDropsChannelAndHttpWaitsTogether) {
  using async::testing::Guard;
  LoopbackServer server;
  server.enqueue(never_answers());
  std::atomic<bool> receiver_released{false};
  std::atomic<bool> requester_released{false};
  std::atomic<bool> receiving{false};
  std::weak_ptr<Client> weak;
  {
    async::Runtime rt({.worker_threads = 2});
    std::shared_ptr<Client> client = direct_client(rt.executor());
    ASSERT_TRUE(client);
    weak = client;
    Request request;
    request.url = server.url("/");
    (void)rt.spawn([](std::atomic<bool>* released,
                      std::atomic<bool>* receiving) -> asio::awaitable<void> {
      Guard guard(released);
      auto [tx, rx] = async::channel<int>(1);
      receiving->store(true);
      std::optional<int> got = co_await rx.recv();
      (void)got;
    }(&receiver_released, &receiving));
    (void)rt.spawn([](std::shared_ptr<Client> client, Request request,
                      std::atomic<bool>* released) -> asio::awaitable<void> {
      Guard guard(released);
      auto response = co_await client->send(std::move(request));
      (void)response;
    }(std::move(client), std::move(request), &requester_released));
    ASSERT_TRUE(LoopbackServer::wait_until(
        [&] { return receiving.load() && !server.requests().empty(); }));
    // Room for both to reach their waits (no suspension lies before them).
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(receiver_released.load());
    EXPECT_FALSE(requester_released.load());
  }
  EXPECT_TRUE(receiver_released.load());
  EXPECT_TRUE(requester_released.load());
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace brelm::http
