// Calls of the unary RPC surface of a running `brelm serve`, for the
// end-to-end tests of the RPC methods.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/llm.h"
#include "json/value.h"
#include "json/writer.h"
#include "routes/models_cache.h"
#include "tests/support/brelm_process.h"
#include "tests/support/serve_process.h"

namespace brelm::rpc::serve_test {

namespace fs = std::filesystem;
using testing::HttpReply;
using testing::ScriptedHome;
using testing::ServeProcess;

inline HttpReply post(const ServeProcess& s, const std::string& body,
               const std::string& type = "application/json") {
  return s.call("POST", "/api/rpc", body, {{"Content-Type", type}});
}

// One call; the parsed reply (null when the reply is not JSON).
inline json::Value rpc(const ServeProcess& s, const std::string& endpoint, const json::Value& args) {
  json::Object envelope{{"endpoint", endpoint}, {"args", args}};
  const HttpReply r = post(s, json::to_string(json::Value(std::move(envelope))));
  EXPECT_EQ(r.status, 200) << endpoint << " " << json::to_string(args) << ": " << r.body << "\n" << (r.status == 0 ? s.err_so_far() : "");
  auto parsed = json::Value::parse(r.body);
  return parsed ? std::move(*parsed) : json::Value();
}

// The reply's value, failing the test on an error reply.
inline json::Value ok_value(const json::Value& reply) {
  const json::Value* ok = reply.find("ok");
  EXPECT_TRUE(ok != nullptr && ok->is_bool() && ok->as_bool()) << json::to_string(reply);
  const json::Value* value = reply.find("value");
  return value != nullptr ? *value : json::Value();
}

// "code: message" of an error reply, "" for a success.
inline std::string error_of(const json::Value& reply) {
  const json::Value* error = reply.find("error");
  if (error == nullptr) return "";
  return error->find("code")->as_string() + ": " + error->find("message")->as_string();
}

inline std::string text_of(const json::Value& v, std::string_view key) {
  const json::Value* found = v.find(key);
  return found != nullptr && found->is_string() ? found->as_string() : "";
}

inline json::Value text_prompt(const std::string& session, const std::string& request,
                        const std::string& text, const std::string& mode = "queue") {
  return json::Object{{"session_id", session},
                      {"request_id", request},
                      {"mode", mode},
                      {"content", json::Array{json::Object{{"type", "text"}, {"text", text}}}}};
}

// The summary of `id` in session/list (null when not listed).
inline json::Value listed(const ServeProcess& s, const std::string& id) {
  const json::Value list = ok_value(rpc(s, "session/list", json::Object{}));
  for (const json::Value& item : list.find("items")->as_array()) {
    if (text_of(item, "session_id") == id) return item;
  }
  return json::Value();
}

// Polls session/list until `ready` holds for the session (bounded only
// against a hang).
template <class Pred>
inline bool wait_for(const ServeProcess& s, const std::string& id, Pred ready) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    if (ready(listed(s, id))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}
inline bool is_running(const json::Value& item) {
  const json::Value* running = item.find("running");
  return running != nullptr && running->as_bool();
}
inline bool turn_ended(const json::Value& item) {
  return !item.is_null() && !is_running(item) && item.find("last_turn_end") != nullptr;
}

// Polls until `happened` holds and then the session's turn has ended.
// `happened` (a record in the log, the log's head moved on) is read before
// the list: a list read first may still show an earlier turn's end while
// the log already holds the start of the turn `happened` tells of.
template <class Happened>
inline bool wait_for_turn_end_after(const ServeProcess& s, const std::string& id, Happened happened) {
  return testing::eventually([&] { return happened() && turn_ended(listed(s, id)); });
}

// The session logs themselves (no sidecars).
inline std::vector<fs::path> log_files(const ScriptedHome& h) {
  std::vector<fs::path> out;
  for (const fs::path& p : h.session_logs()) {
    if (p.filename().string().find(".behavior.") == std::string::npos) out.push_back(p);
  }
  return out;
}

// The lines of every session log that contain all of `needles`.
inline size_t log_lines_with(const ScriptedHome& h, const std::vector<std::string>& needles) {
  size_t n = 0;
  for (const fs::path& log : log_files(h)) {
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
      bool all = true;
      for (const std::string& needle : needles) all = all && line.find(needle) != std::string::npos;
      n += all ? 1 : 0;
    }
  }
  return n;
}

// Another process holding the session's lock file (flock), until the
// returned process group is killed.
inline pid_t hold_lock(const fs::path& lock) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);  // the holder and its sleep go together
    // Waits for the lock: our own probes below may hold it for a moment.
    ::execl("/usr/bin/flock", "flock", lock.c_str(), "sleep", "300", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Held once our own non-blocking try is refused.
  for (int i = 0; i < 3000; ++i) {
    std::string cmd = "flock -n '" + lock.string() + "' true";
    if (std::system(cmd.c_str()) != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pid;
}

using testing::answer_titles;

// The scripted route's models: "m" without efforts, "Big" with two.
inline void write_models(const ScriptedHome& h) {
  config::ModelInfo plain;
  plain.id = plain.name = "m";
  config::ModelInfo big;
  big.id = big.name = "Big";
  big.context_window = 200000;
  big.reasoning_efforts = {{"low", "Low", std::nullopt}, {"high", "High", std::nullopt}};
  auto cache = routes::model_fetcher::cache_file_path(h.home / "cache", "scripted", "api");
  ASSERT_TRUE(cache);
  ASSERT_TRUE(routes::model_fetcher::write_cache(*cache, {plain, big}).ok());
}

}  // namespace brelm::rpc::serve_test
