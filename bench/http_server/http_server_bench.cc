// Requests per second through the server's whole request path, measured by
// Debian's wrk (64 connections, keep-alive) on loopback, against a minimal
// Beast responder in the same run: the aim is /health within 1.3x of the
// responder's time per request. Also the API path's refusals (401 with no
// credential) and its cookie check (a valid cookie, then 405 from the
// route), both against /health; and POST /api/rpc system/capabilities.
//
// Server threads run on CPUs 0-1, wrk on CPUs 2-3 (taskset), so the two
// do not share cores. Counter ns_per_req: wall time per request, from
// wrk's Requests/sec.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "async/runtime.h"
#include "actor/registry.h"
#include "http_server/server.h"
#include "rpc/dispatch.h"
#include "server/auth.h"
#include "server/state.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
namespace hs = brelm::http_server;

constexpr std::string_view kToken = "bench-launch-token";

void pin_to_first_two_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(0, &set);
  CPU_SET(1, &set);
  sched_setaffinity(0, sizeof set, &set);
}

// The runtime's threads inherit the affinity of the thread that starts them.
brelm::async::Runtime& runtime() {
  static brelm::async::Runtime* rt = [] {
    pin_to_first_two_cpus();
    return new brelm::async::Runtime(brelm::async::RuntimeOptions{.worker_threads = 2});
  }();
  return *rt;
}

// The baseline: one keep-alive loop per connection, the same reply.
asio::awaitable<void> minimal_session(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::empty_body> req;
    boost::system::error_code ec;
    co_await http::async_read(stream, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    http::response<http::string_body> res{http::status::ok, 11};
    res.set(http::field::content_type, "application/json");
    res.body() = R"({"status":"ok"})";
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !req.keep_alive()) co_return;
  }
}

asio::awaitable<void> minimal_accept(std::shared_ptr<tcp::acceptor> acceptor) {
  for (;;) {
    tcp::socket socket = co_await acceptor->async_accept(asio::make_strand(runtime().executor()),
                                                         asio::use_awaitable);
    asio::co_spawn(socket.get_executor(), minimal_session(std::move(socket)), asio::detached);
  }
}

uint16_t minimal_port() {
  static uint16_t port = [] {
    auto acceptor = std::make_shared<tcp::acceptor>(runtime().executor(),
                                                    tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const uint16_t p = acceptor->local_endpoint().port();
    asio::co_spawn(runtime().executor(), minimal_accept(acceptor), asio::detached);
    return p;
  }();
  return port;
}

struct OurServer {
  std::filesystem::path home;
  std::shared_ptr<hs::Server> server;
  std::string cookie;
  uint16_t port = 0;
};

OurServer& our_server() {
  static OurServer* s = [] {
    auto* o = new OurServer;
    o->home = std::filesystem::temp_directory_path() / ("brelm-http-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(o->home);
    brelm::server::AppStateParts parts;
    parts.config.paths = brelm::config::PathsConfig::under(o->home);
    auto state = std::make_shared<brelm::server::AuthState>(brelm::server::AuthState::cookie(
        std::string(kToken), std::string(32, 'k'), {}));
    parts.auth = state;
    brelm::config::ServerConfig settings;
    settings.port = 0;
    parts.registry = std::make_shared<brelm::actor::ActorRegistry>();
    hs::Handlers handlers;
    handlers.rpc = brelm::rpc::dispatch;
    o->server = hs::Server::create(brelm::server::AppState::with_all(std::move(parts), runtime().blocking()),
                                   settings, runtime().blocking(), std::move(handlers));
    if (auto bound = o->server->bind(runtime().executor()); !bound) std::abort();
    o->port = o->server->local_endpoint().port();
    o->cookie = "ylorn_session=" + state->mint_cookie("127.0.0.1:" + std::to_string(o->port))->value;
    runtime().spawn(o->server->serve());
    return o;
  }();
  return *s;
}

// Runs wrk for `seconds` and returns its Requests/sec (0 on failure);
// `script`, when given, is a wrk Lua script (the request's method and body).
double wrk_rps(uint16_t port, const std::string& path, const std::string& header, int seconds,
               const std::string& script = "") {
  std::string cmd = "taskset -c 2,3 wrk -t2 -c64 -d" + std::to_string(seconds) + "s";
  if (!header.empty()) cmd += " -H '" + header + "'";
  if (!script.empty()) cmd += " -s '" + script + "'";
  cmd += " http://127.0.0.1:" + std::to_string(port) + path + " 2>&1";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) return 0;
  char line[512];
  double rps = 0;
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::sscanf(line, "Requests/sec: %lf", &rps);
  }
  ::pclose(pipe);
  return rps;
}

void run(benchmark::State& st, uint16_t port, const std::string& path, const std::string& header,
         const std::string& script = "") {
  for (auto _ : st) {
    const double rps = wrk_rps(port, path, header, 3, script);
    if (rps <= 0) {
      st.SkipWithError("wrk failed (is it installed? scripts/install-deps --bench)");
      return;
    }
    st.counters["rps"] = rps;
    st.counters["ns_per_req"] = 1e9 / rps;
  }
}

void BM_MinimalBeastResponder(benchmark::State& st) { run(st, minimal_port(), "/health", ""); }
void BM_Health(benchmark::State& st) { run(st, our_server().port, "/health", ""); }
void BM_ApiRefused401(benchmark::State& st) { run(st, our_server().port, "/api/files?path=/x", ""); }
void BM_ApiCookieChecked(benchmark::State& st) {
  // A valid cookie passes; the route then answers 405 (GET of the RPC route).
  run(st, our_server().port, "/api/rpc", "Cookie: " + our_server().cookie);
}

// The unary RPC's whole path for its lightest method (the aim: within 2x
// of /health's time per request).
void BM_RpcCapabilities(benchmark::State& st) {
  const std::filesystem::path script = our_server().home / "capabilities.lua";
  if (!std::filesystem::exists(script)) {
    FILE* f = std::fopen(script.c_str(), "w");
    std::fputs("wrk.method = \"POST\"\n"
               "wrk.headers[\"Content-Type\"] = \"application/json\"\n"
               "wrk.body = '{\"endpoint\":\"system/capabilities\"}'\n",
               f);
    std::fclose(f);
  }
  run(st, our_server().port, "/api/rpc", "Cookie: " + our_server().cookie, script.string());
}

BENCHMARK(BM_MinimalBeastResponder)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Health)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ApiRefused401)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ApiCookieChecked)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RpcCapabilities)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
