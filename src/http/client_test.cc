#include "http/client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "tests/support/loopback_server.h"

namespace brelm::http {
namespace {

namespace asio = boost::asio;
using brelm::testing::LoopbackServer;
using brelm::testing::Reply;
using namespace std::chrono_literals;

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

  std::shared_ptr<Client> make_client(ClientOptions o = {}) {
    o.use_proxies = false;
    auto c = Client::create(ioc_.get_executor(), std::move(o));
    EXPECT_TRUE(c) << c.error().message;
    return *c;
  }

  template <class T>
  T run(asio::awaitable<T> a) {
    auto promise = std::make_shared<std::promise<T>>();
    auto fut = promise->get_future();
    asio::co_spawn(
        ioc_,
        [promise, a = std::move(a)]() mutable -> asio::awaitable<void> {
          promise->set_value(co_await std::move(a));
        },
        [promise](std::exception_ptr e) {
          if (e) promise->set_exception(e);
        });
    if (fut.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish";
      std::abort();
    }
    return fut.get();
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

}  // namespace
}  // namespace brelm::http
