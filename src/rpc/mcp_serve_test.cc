// The MCP administration methods through the real `brelm serve` on
// loopback (authentication on), with real MCP servers: server-everything
// over stdio and over streamable HTTP, and an OAuth-protected server with
// its authorization server hosted in this test.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "brelm_test_paths.h"
#include "json/value.h"
#include "json/writer.h"
#include "mcp_client/test_peers.h"
#include "rpc/serve_client_test.h"
#include "settings/test_support.h"
#include "tests/support/http_call.h"
#include "tests/support/loopback_server.h"
#include "tests/support/oauth_mcp_peer.h"

namespace brelm::rpc {
namespace {

using namespace serve_test;
using mcp_client::testing::everything_script;
using testing::ScriptedReply;
using testing::ServeStart;

constexpr std::string_view kQueryWarning =
    "api_key is injected as a URL query param -- it can leak into server logs and proxies; "
    "prefer in: header";
constexpr std::string_view kPendingWarning =
    "project-scope server awaiting approval: it is not started until you approve it";

std::string skip_reason() {
  if (std::string why = mcp_client::testing::peers_missing(); !why.empty()) return why;
  if (!fs::exists(fs::path(BRELM_SOURCE_DIR) / "tests/settings/node_modules/yaml")) {
    return "npm yaml is not installed (npm ci --prefix tests/settings)";
  }
  return "";
}

std::string node() { return fs::exists("/usr/bin/node") ? "/usr/bin/node" : "node"; }

// A settings entry of server-everything over stdio; `marker` tells its
// process apart (the server ignores arguments after the transport).
std::string stdio_entry(std::string_view name, std::string_view marker, std::string_view extra = "") {
  return "    " + std::string(name) + ":\n      transport: stdio\n      command: " + node() +
         "\n      args: ['" + everything_script() + "', stdio, " + std::string(marker) + "]\n" +
         std::string(extra);
}

json::Value value_of(const ServeProcess& s, const std::string& endpoint, const json::Value& args) {
  return ok_value(rpc(s, endpoint, args));
}
std::string error_from(const ServeProcess& s, const std::string& endpoint, const json::Value& args) {
  return error_of(rpc(s, endpoint, args));
}
std::string text(const json::Value& v) { return json::to_string(v); }

// The rows of mcp/list named `name` (in listing order).
std::vector<json::Value> rows(const json::Value& list, std::string_view name) {
  std::vector<json::Value> out;
  for (const json::Value& row : list.find("servers")->as_array()) {
    if (text_of(row, "name") == name) out.push_back(row);
  }
  return out;
}
json::Value list_args(const std::optional<std::string>& workspace) {
  return workspace ? json::Object{{"workspace", *workspace}} : json::Object{};
}
// The one row of `name` in `scope` (null when absent).
json::Value row_of(const ServeProcess& s, std::string_view name, std::string_view scope = "user",
                   const std::optional<std::string>& workspace = std::nullopt) {
  for (json::Value& row : rows(value_of(s, "mcp/list", list_args(workspace)), name)) {
    if (text_of(row, "scope") == scope) return row;
  }
  return json::Value();
}
// Polls until the row of `name` satisfies `ready` (bounded only against a hang).
template <class Pred>
json::Value wait_row(const ServeProcess& s, std::string_view name, Pred ready,
                     std::string_view scope = "user",
                     const std::optional<std::string>& workspace = std::nullopt) {
  json::Value row;
  testing::eventually([&] {
    row = row_of(s, name, scope, workspace);
    return ready(row);
  });
  return row;
}
auto status_is(std::string_view status) {
  return [status = std::string(status)](const json::Value& row) {
    return !row.is_null() && text_of(row, "status") == status;
  };
}

// settings.yaml as an independent YAML parser (npm `yaml`) reads it: every
// scalar under its path ("mcp.servers.web.headers.X-One", "…args.0").
std::map<std::string, std::string> read_back(const fs::path& file) {
  const fs::path check = fs::path(BRELM_SOURCE_DIR) / "tests/settings/check.js";
  int status = 0;
  const std::string out = settings::testing::run_command(
      "node '" + check.string() + "' '" + file.string() + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  std::map<std::string, std::string> flat;
  auto doc = json::Value::parse(out);
  if (!doc) return flat;
  auto walk = [&](auto& self, const json::Value& node, const std::string& path) -> void {
    const std::string at = path.empty() ? path : path + ".";
    if (const json::Value* map = node.find("map")) {
      for (const json::Value& pair : map->as_array()) {
        self(self, pair.as_array()[1], at + pair.as_array()[0].find("s")->as_string());
      }
    } else if (const json::Value* seq = node.find("seq")) {
      for (size_t i = 0; i < seq->as_array().size(); ++i) {
        self(self, seq->as_array()[i], at + std::to_string(i));
      }
    } else if (const json::Value* s = node.find("s")) {
      flat[path] = s->as_string();
    } else if (const json::Value* b = node.find("b")) {
      flat[path] = b->as_bool() ? "true" : "false";
    } else if (const json::Value* i = node.find("i")) {
      flat[path] = i->as_string();
    } else {
      flat[path] = json::to_string(node);
    }
  };
  walk(walk, *doc, "");
  return flat;
}
// The scalars of one server entry, paths relative to it.
std::map<std::string, std::string> server_in_file(const fs::path& file, const std::string& name) {
  const std::string prefix = "mcp.servers." + name + ".";
  std::map<std::string, std::string> out;
  for (auto& [path, value] : read_back(file)) {
    if (path.rfind(prefix, 0) == 0) out[path.substr(prefix.size())] = value;
  }
  return out;
}

// The processes below `root` whose command line holds `needle`.
std::set<pid_t> processes_with(pid_t root, std::string_view needle) {
  std::map<pid_t, pid_t> parent;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    const std::string stat = mcp_client::testing::read_proc_file(pid, "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (state != "Z") parent[pid] = ppid;
  }
  std::set<pid_t> out;
  for (const auto& [pid, ppid] : parent) {
    bool below = false;
    for (pid_t p = ppid; p > 1 && !below; p = parent.contains(p) ? parent[p] : 0) below = p == root;
    if (!below) continue;
    std::string cmdline = mcp_client::testing::read_proc_file(pid, "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(needle) != std::string::npos) out.insert(pid);
  }
  return out;
}
// The one server process of `marker` (0 when there is none or several).
pid_t server_pid(const ServeProcess& s, std::string_view marker) {
  std::set<pid_t> found;
  testing::eventually([&] {
    found = processes_with(s.pid(), marker);
    return found.size() == 1;
  });
  return found.size() == 1 ? *found.begin() : 0;
}
bool server_gone(const ServeProcess& s, std::string_view marker) {
  return testing::eventually([&] { return processes_with(s.pid(), marker).empty(); });
}

json::Value upsert_args(const std::string& name, const std::string& config_json) {
  auto config = json::Value::parse(config_json);
  EXPECT_TRUE(config) << config_json;
  return json::Object{{"name", name}, {"config", config ? *config : json::Value()}};
}

// ---- listing, inspection, edits --------------------------------------------------

TEST(McpMethods, ListGetUpsertAndDelete) {
  if (std::string why = skip_reason(); !why.empty()) GTEST_SKIP() << why;
  boost::asio::io_context io;
  auto web_peer = mcp_client::testing::start_everything_http(io);
  ASSERT_TRUE(web_peer.error.empty()) << web_peer.error;
  ScriptedHome h;
  const fs::path settings = h.home / "settings.yaml";
  std::ofstream(settings)
      << "llm:\n  providers:\n    - id: alpha\n      base_url: http://127.0.0.1:1\n"
         "mcp:\n  servers:\n"
      << stdio_entry("ev", "ev-marker", "      env: {}\n")
      << "    web:\n      transport: http\n      url: " << web_peer.url
      << "\n      headers: {X-One: h-secret-1, X-Two: h-secret-2}\n"
         "    q:\n      transport: http\n      url: http://127.0.0.1:1/mcp\n      enabled: false\n"
         "      auth: {type: api_key, key_ref: Q_KEY, in: query, param_name: key}\n"
         "    pre:\n      transport: http\n      url: http://127.0.0.1:1/mcp\n      enabled: false\n"
         "      headers: {X-Pre: pre-secret}\n"
         "      auth: {type: api_key, key_ref: PRE_KEY, in: header, header_name: X-Key,\n"
         "             format: {prefix: {prefix: Tok}}}\n";
  ServeProcess s(h);
  ASSERT_TRUE(s.ready()) << s.ready_error();

  // The listing: one user row per server in name order, disabled ones
  // listed but not started.
  wait_row(s, "ev", status_is("connected"));
  wait_row(s, "web", status_is("connected"));
  const json::Value list = value_of(s, "mcp/list", json::Object{});
  std::vector<std::string> names;
  for (const json::Value& row : list.find("servers")->as_array()) {
    names.push_back(text_of(row, "name"));
    EXPECT_EQ(text_of(row, "scope"), "user");
    EXPECT_EQ(row.find("approval_hash"), nullptr);
    EXPECT_EQ(row.find("last_error"), nullptr) << text(row);
    EXPECT_EQ(row.find("reconnect_attempts")->as_u64(), 0u);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"ev", "pre", "q", "web"}));
  EXPECT_EQ(text(rows(list, "q")[0]),
            R"({"enabled":false,"name":"q","reconnect_attempts":0,"scope":"user",)"
            R"("status":"disconnected","tool_count":0,"transport":"streamable-http"})");
  EXPECT_GT(rows(list, "ev")[0].find("tool_count")->as_u64(), 0u);
  EXPECT_EQ(text_of(rows(list, "ev")[0], "transport"), "stdio");

  // Inspection: headers masked by name, an empty env left out, args as
  // configured, the query-key warning.
  const json::Value web = value_of(s, "mcp/get", json::Object{{"name", "web"}});
  EXPECT_EQ(text(*web.find("config")->find("headers")), R"({"X-One":"***","X-Two":"***"})");
  EXPECT_EQ(text_of(*web.find("config"), "url"), web_peer.url);
  EXPECT_EQ(web.find("tool_count")->as_u64(), web.find("tools")->as_array().size());
  EXPECT_GT(web.find("tools")->as_array().size(), 0u);
  EXPECT_EQ(text(*web.find("warnings")), "[]");
  EXPECT_EQ(web.find("approval_hash"), nullptr);
  const json::Value ev = value_of(s, "mcp/get", json::Array{"ev", nullptr});
  EXPECT_EQ(ev.find("config")->find("env"), nullptr);
  EXPECT_EQ(text(*ev.find("config")->find("args")),
            text(json::Array{everything_script(), "stdio", "ev-marker"}));
  EXPECT_EQ(text(*value_of(s, "mcp/get", json::Object{{"name", "q"}}).find("warnings")),
            text(json::Array{kQueryWarning}));
  EXPECT_EQ(error_from(s, "mcp/get", json::Object{{"name", "nope"}, {"workspace", ""}}),
            "gateway/bad-request: server 'nope' not found");

  // What mcp/get shows, sent back by mcp/upsert, changes nothing: the
  // masked secrets keep their stored values, the prefix format stays.
  for (const char* name : {"web", "pre"}) {
    const json::Value before = *value_of(s, "mcp/get", json::Object{{"name", name}}).find("config");
    EXPECT_EQ(text(value_of(s, "mcp/upsert", json::Object{{"name", name}, {"config", before}})), "{}");
    EXPECT_EQ(text(*value_of(s, "mcp/get", json::Object{{"name", name}}).find("config")), text(before));
  }
  const auto web_file = server_in_file(settings, "web");
  EXPECT_EQ(web_file.at("headers.X-One"), "h-secret-1");
  EXPECT_EQ(web_file.at("headers.X-Two"), "h-secret-2");
  const auto pre_file = server_in_file(settings, "pre");
  EXPECT_EQ(pre_file.at("headers.X-Pre"), "pre-secret");
  EXPECT_EQ(pre_file.at("auth.format.prefix.prefix"), "Tok");
  wait_row(s, "web", status_is("connected"));

  // Refusals leave settings.yaml as it was.
  const std::string stored = testing::slurp(settings);
  const std::string off = R"({"transport":"stdio","command":"c","enabled":false})";
  struct Refused {
    const char* why;
    json::Value args;
    std::string error;  // a prefix
  };
  const Refused kRefused[] = {
      {"a blank in the name", upsert_args("a b", off),
       "gateway/bad-request: config error: invalid server name 'a b': must be [A-Za-z0-9_-]{1,32}"},
      {"33 characters", upsert_args(std::string(33, 'n'), off),
       "gateway/bad-request: config error: invalid server name '" + std::string(33, 'n') + "'"},
      {"OAuth over stdio",
       upsert_args("so", R"({"transport":"stdio","command":"c","auth":{"type":"oauth"}})"),
       "gateway/bad-request: config error: server 'so': OAuth auth is not valid for stdio transport"},
      {"a format word in the wrong case",
       upsert_args("fr", R"({"transport":"http","url":"u","auth":{"type":"api_key","in":"header","format":"Raw"}})"),
       "gateway/bad-request: invalid args: unknown variant `Raw`"},
      {"no config", json::Object{{"name", "nc"}}, "gateway/bad-request: invalid args: missing field `config`"},
  };
  for (const Refused& r : kRefused) {
    const std::string error = error_from(s, "mcp/upsert", r.args);
    EXPECT_EQ(error.substr(0, r.error.size()), r.error) << r.why << ": " << error;
  }
  EXPECT_EQ(testing::slurp(settings), stored);

  // A disabled entry is written and listed, not started; members that the
  // request or its reconnect policy do not declare are ignored.
  const std::string longest = "Aa0_-" + std::string(27, 'z');
  json::Value disabled = upsert_args(
      longest, R"({"transport":"stdio","command":"c","enabled":false,"reconnect":{"max_attempts":3,"jitter":1}})");
  disabled.as_object().insert_or_assign("reconnect", true);
  EXPECT_EQ(text(value_of(s, "mcp/upsert", disabled)), "{}");
  EXPECT_EQ(text_of(row_of(s, longest), "status"), "disconnected");
  EXPECT_EQ(server_in_file(settings, longest).at("enabled"), "false");
  EXPECT_EQ(server_in_file(settings, longest).at("reconnect.max_attempts"), "3");

  // Shared API-key references: derived from names that differ in case and
  // punctuation, or named explicitly as an LLM route's.
  const std::string keyed = R"({"transport":"stdio","command":"c","enabled":false,)"
                            R"("auth":{"type":"api_key","in":"env","env_name":"KEY"}})";
  EXPECT_EQ(text(value_of(s, "mcp/upsert", upsert_args("k-1", keyed))), "{}");
  EXPECT_EQ(text_of(value_of(s, "mcp/upsert", upsert_args("K_1", keyed)), "warning"),
            "api key ref 'K_1_API_KEY' is also used by mcp server 'k-1' \u2014 fine if intentional "
            "(same key); otherwise set an explicit key_ref");
  EXPECT_EQ(text_of(value_of(s, "mcp/upsert",
                             upsert_args("k2", R"({"transport":"http","url":"u","enabled":false,)"
                                               R"("auth":{"type":"api_key","key_ref":"ALPHA_API_KEY","in":"header"}})")),
                    "warning"),
            "api key ref 'ALPHA_API_KEY' is also used by llm route 'alpha' \u2014 fine if intentional "
            "(same key); otherwise set an explicit key_ref");

  // Deleting: an unknown name is no error; a running server stops and
  // leaves the file.
  EXPECT_EQ(text(value_of(s, "mcp/delete", json::Object{{"name", "nope"}})), "{}");
  const pid_t ev_pid = server_pid(s, "ev-marker");
  EXPECT_NE(ev_pid, 0);
  EXPECT_EQ(text(value_of(s, "mcp/delete", json::Array{"ev"})), "{}");
  EXPECT_TRUE(row_of(s, "ev").is_null());
  EXPECT_TRUE(server_in_file(settings, "ev").empty());
  EXPECT_TRUE(server_gone(s, "ev-marker"));
  EXPECT_FALSE(server_in_file(settings, "web").empty());
}

// ---- enable, reconnect, reload -----------------------------------------------------

TEST(McpMethods, EnableReconnectAndReload) {
  if (std::string why = skip_reason(); !why.empty()) GTEST_SKIP() << why;
  ScriptedHome h;
  const fs::path settings = h.home / "settings.yaml";
  // `late` names a program that does not exist yet: it fails until the
  // test writes it, and gives up after one retry.
  const fs::path late = h.tmp.path() / "late-server";
  const std::string late_entry = "    late:\n      transport: stdio\n      command: " + late.string() +
                                 "\n      reconnect: {initial_delay_ms: 1, max_delay_ms: 1, max_attempts: 1}\n";
  const std::string bad_entry =
      "    bad:\n      transport: stdio\n      command: /nonexistent/server\n      enabled: false\n"
      "      fail_on_startup_error: true\n      reconnect: {enabled: false}\n";
  std::ofstream(settings) << "mcp:\n  servers:\n"
                          << stdio_entry("ev", "ev-marker") << stdio_entry("ev2", "ev2-marker")
                          << late_entry << bad_entry;
  ServeProcess s(h);
  ASSERT_TRUE(s.ready()) << s.ready_error();
  wait_row(s, "ev", status_is("connected"));
  wait_row(s, "ev2", status_is("connected"));
  wait_row(s, "late", [](const json::Value& row) {
    return !row.is_null() && row.find("reconnect_attempts")->as_u64() == 1;
  });

  // An unchanged flag restarts nothing.
  const pid_t first = server_pid(s, "ev-marker");
  ASSERT_NE(first, 0);
  EXPECT_EQ(text(value_of(s, "mcp/enable", json::Object{{"name", "ev"}, {"enabled", true}})), "{}");
  EXPECT_EQ(server_pid(s, "ev-marker"), first);

  // Off: stored, stopped, its tools gone; on again: a new process.
  EXPECT_EQ(text(value_of(s, "mcp/enable", json::Array{"ev", false})), "{}");
  EXPECT_EQ(server_in_file(settings, "ev").at("enabled"), "false");
  const json::Value stopped = row_of(s, "ev");
  EXPECT_EQ(text_of(stopped, "status"), "disconnected");
  EXPECT_EQ(stopped.find("tool_count")->as_u64(), 0u);
  EXPECT_FALSE(stopped.find("enabled")->as_bool());
  EXPECT_TRUE(server_gone(s, "ev-marker"));
  EXPECT_EQ(text(value_of(s, "mcp/enable", json::Array{"ev", true})), "{}");
  EXPECT_EQ(server_in_file(settings, "ev").at("enabled"), "true");
  EXPECT_GT(wait_row(s, "ev", status_is("connected")).find("tool_count")->as_u64(), 0u);
  const pid_t second = server_pid(s, "ev-marker");
  EXPECT_NE(second, 0);
  EXPECT_NE(second, first);

  // A start that fails with fail_on_startup_error is the reply; the flag
  // stays stored.
  const std::string failed = error_from(s, "mcp/enable", json::Array{"bad", true});
  EXPECT_EQ(failed.rfind("gateway/bad-request: ", 0), 0u) << failed;
  EXPECT_EQ(server_in_file(settings, "bad").at("enabled"), "true");
  // A name configured nowhere: nothing to store, nothing to switch.
  const std::string before_ghost = testing::slurp(settings);
  EXPECT_EQ(text(value_of(s, "mcp/enable", json::Array{"ghost", true})), "{}");
  EXPECT_EQ(testing::slurp(settings), before_ghost);

  // Reconnecting starts over with the attempt counter at 0.
  base::test::write_file(late, "#!/bin/sh\nexec " + node() + " '" + everything_script() +
                                   "' stdio late-marker\n");
  ASSERT_EQ(::chmod(late.c_str(), 0755), 0);
  EXPECT_EQ(text(value_of(s, "mcp/reconnect", json::Object{{"name", "late"}})), "{}");
  const json::Value reconnected = row_of(s, "late");
  EXPECT_EQ(text_of(reconnected, "status"), "connected") << text(reconnected);
  EXPECT_EQ(reconnected.find("reconnect_attempts")->as_u64(), 0u);
  EXPECT_EQ(error_from(s, "mcp/reconnect", json::Array{"ghost"}),
            "gateway/bad-request: config error: server 'ghost' not found");

  // Reload: a removed server stops, unchanged ones keep their process.
  const pid_t late_pid = server_pid(s, "late-marker");
  std::ofstream(settings) << "mcp:\n  servers:\n" << stdio_entry("ev", "ev-marker") << late_entry;
  EXPECT_EQ(text(value_of(s, "mcp/reload", json::Object{{"workspace", nullptr}})), "{}");
  EXPECT_TRUE(row_of(s, "ev2").is_null());
  EXPECT_TRUE(row_of(s, "bad").is_null());
  EXPECT_TRUE(server_gone(s, "ev2-marker"));
  EXPECT_EQ(server_pid(s, "ev-marker"), second);
  EXPECT_EQ(server_pid(s, "late-marker"), late_pid);

  // A settings file that does not parse changes nothing.
  std::ofstream(settings) << "mcp: [unclosed\n";
  const std::string broken = error_from(s, "mcp/reload", json::Object{});
  EXPECT_EQ(broken.rfind("gateway/internal: failed to read settings.yaml: ", 0), 0u) << broken;
  EXPECT_EQ(server_pid(s, "ev-marker"), second);
}

// ---- the settings file named on the command line ---------------------------------

// `--settings FILE` is the settings file of the whole run: its default
// model is used, its MCP servers start, a persisted model choice is written
// to it, and its MCP entries edited while the server runs start and stop
// servers without a reload call. The home's settings.yaml (the control)
// is neither read nor written nor watched.
TEST(SettingsFile, TheGivenFileIsReadWrittenAndWatched) {
  if (std::string why = skip_reason(); !why.empty()) GTEST_SKIP() << why;
  ScriptedHome h;
  write_models(h);
  std::ofstream(h.home / "config.yaml") << "intervals:\n  settings_poll_secs: 1\n";
  const fs::path home_settings = h.home / "settings.yaml";
  const std::string home_text = "llm:\n  default: {provider: scripted-api, model: m}\nmcp:\n  servers:\n" +
                                stdio_entry("homeev", "homeev-marker");
  std::ofstream(home_settings) << home_text;
  const fs::path file = h.tmp.path() / "elsewhere" / "my-settings.yaml";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "llm:\n  default: {provider: scripted-api, model: Big}\nmcp:\n  servers:\n"
                      << stdio_entry("ev", "ev-marker");
  answer_titles(h, 1);
  h.provider.enqueue(ScriptedReply().text("ok"));
  ServeProcess s(h, ServeStart{.args = {"--settings", file.string()}});
  ASSERT_TRUE(s.ready()) << s.ready_error();

  wait_row(s, "ev", status_is("connected"));
  EXPECT_TRUE(row_of(s, "homeev").is_null());
  ok_value(rpc(s, "session/create", json::Object{{"session_id", "sf"}}));
  ok_value(rpc(s, "session/prompt", text_prompt("sf", "p1", "which model")));
  ASSERT_TRUE(wait_for(s, "sf", turn_ended));
  ASSERT_FALSE(h.turn_bodies().empty());
  EXPECT_NE(h.turn_bodies().back().find(R"("model":"Big")"), std::string::npos) << h.turn_bodies().back();

  ok_value(rpc(s, "session/select-model",
               json::Object{{"session_id", "sf"}, {"provider", "scripted-api"}, {"model", "m"}}));
  EXPECT_EQ(read_back(file)["llm.default.model"], "m");
  EXPECT_EQ(testing::slurp(home_settings), home_text);

  // Edited while running: the home's file first (ignored), then FILE, whose
  // new server starts and whose removed one stops.
  std::ofstream(home_settings) << home_text << stdio_entry("homeev2", "homeev2-marker");
  {
    const std::string now = testing::slurp(file);
    const auto servers = now.find("mcp:");
    ASSERT_NE(servers, std::string::npos);
    std::ofstream(file) << now.substr(0, servers) << "mcp:\n  servers:\n" << stdio_entry("ev2", "ev2-marker");
  }
  wait_row(s, "ev2", status_is("connected"));
  EXPECT_TRUE(server_gone(s, "ev-marker"));
  EXPECT_TRUE(row_of(s, "ev").is_null());
  EXPECT_TRUE(row_of(s, "homeev2").is_null());
  EXPECT_TRUE(processes_with(s.pid(), "homeev").empty());
  EXPECT_EQ(read_back(file)["llm.default.model"], "m");
}

// ---- project servers -----------------------------------------------------------------

TEST(McpMethods, ProjectServersApprovalAndReload) {
  if (std::string why = skip_reason(); !why.empty()) GTEST_SKIP() << why;
  ScriptedHome h;
  const fs::path settings = h.home / "settings.yaml";
  const std::string user_settings =
      "mcp:\n  servers:\n    both:\n      transport: stdio\n      command: /nonexistent\n"
      "      enabled: false\n";
  std::ofstream(settings) << user_settings;
  const fs::path project_file = h.workspace / ".ylorn" / "mcp.yaml";
  auto write_project = [&](const std::string& pj_marker) {
    base::test::write_file(project_file, "servers:\n" + stdio_entry("pj", pj_marker) +
                                             stdio_entry("both", "both-marker"));
  };
  write_project("pj-marker");
  ServeProcess s(h);
  ASSERT_TRUE(s.ready()) << s.ready_error();
  const std::string ws = h.workspace.string();
  ok_value(rpc(s, "session/create", json::Object{{"session_id", "in-ws"}, {"cwd", ws}}));

  // Pending servers are listed with their hash, but only with the workspace.
  const json::Value pending = wait_row(s, "pj", status_is("pending_approval"), "project", ws);
  const std::string hash = text_of(pending, "approval_hash");
  ASSERT_FALSE(hash.empty());
  EXPECT_EQ(text(pending), R"({"approval_hash":")" + hash +
                               R"(","enabled":false,"name":"pj","reconnect_attempts":0,"scope":"project",)"
                               R"("status":"pending_approval","tool_count":0,"transport":"stdio"})");
  EXPECT_TRUE(rows(value_of(s, "mcp/list", json::Object{}), "pj").empty());
  const json::Value shown = value_of(s, "mcp/get", json::Object{{"name", "pj"}, {"workspace", ws}});
  EXPECT_EQ(text(*shown.find("warnings")), text(json::Array{kPendingWarning}));
  EXPECT_EQ(text(*shown.find("tools")), "[]");
  EXPECT_EQ(text_of(shown, "approval_hash"), hash);
  EXPECT_EQ(error_from(s, "mcp/get", json::Object{{"name", "pj"}}),
            "gateway/bad-request: server 'pj' not found");

  // Approval: the hash must be the one shown, the workspace live.
  std::string off_by_one = hash;
  off_by_one.back() = off_by_one.back() == '0' ? '1' : '0';
  const fs::path approvals = h.home / "mcp-project-approvals.yaml";
  EXPECT_EQ(error_from(s, "mcp/approve-project", json::Array{ws, "pj", off_by_one}),
            "gateway/bad-request: config error: project MCP server 'pj' changed since it was shown "
            "-- review it again");
  EXPECT_EQ(testing::slurp(approvals).find("pj"), std::string::npos);
  const std::string elsewhere = (h.tmp.path() / "other").string();
  EXPECT_EQ(error_from(s, "mcp/approve-project",
                       json::Object{{"workspace", elsewhere}, {"name", "pj"}, {"hash", hash}}),
            "gateway/bad-request: config error: no pending project MCP server named 'pj'");
  // Another spelling of the same workspace.
  const std::string spelled = (h.workspace.parent_path() / "." / h.workspace.filename()).string();
  EXPECT_EQ(text(value_of(s, "mcp/approve-project",
                          json::Object{{"workspace", spelled}, {"name", "pj"}, {"hash", hash}})),
            "{}");
  const json::Value running = wait_row(s, "pj", status_is("connected"), "project", ws);
  EXPECT_EQ(running.find("approval_hash"), nullptr);
  EXPECT_EQ(error_from(s, "mcp/approve-project", json::Array{ws, "pj", hash}),
            "gateway/bad-request: config error: no pending project MCP server named 'pj'");
  const std::string both_hash =
      text_of(row_of(s, "both", "project", ws), "approval_hash");
  EXPECT_EQ(text(value_of(s, "mcp/approve-project", json::Array{ws, "both", both_hash})), "{}");
  wait_row(s, "both", status_is("connected"), "project", ws);

  // One name in both scopes: two rows; the user scope answers mcp/get.
  const std::vector<json::Value> both = rows(value_of(s, "mcp/list", list_args(ws)), "both");
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(text_of(both[0], "scope"), "user");
  EXPECT_EQ(text_of(both[1], "scope"), "project");
  EXPECT_FALSE(value_of(s, "mcp/get", json::Object{{"name", "both"}, {"workspace", ws}})
                   .find("enabled")->as_bool());

  // The user-scope methods refuse project servers and write nothing.
  const std::string stored = testing::slurp(settings);
  for (const char* name : {"pj", "both"}) {
    const std::string toggle = error_from(s, "mcp/enable", json::Array{name, false});
    EXPECT_EQ(toggle.rfind("gateway/bad-request: server '" + std::string(name) +
                               "' is a project-scope server of workspace '", 0),
              0u) << toggle;
    EXPECT_NE(toggle.find("' \u2014 toggle it in <workspace>/.ylorn/mcp.yaml instead"), std::string::npos);
    const std::string removed = error_from(s, "mcp/delete", json::Array{name});
    EXPECT_NE(removed.find("' \u2014 remove it from <workspace>/.ylorn/mcp.yaml instead"),
              std::string::npos) << removed;
  }
  EXPECT_EQ(error_from(s, "mcp/reconnect", json::Array{"pj"}),
            "gateway/bad-request: config error: server 'pj' not found");
  EXPECT_EQ(testing::slurp(settings), stored);

  // A project file that no longer parses keeps the servers: an error with
  // the workspace, a warning without.
  const pid_t both_pid = server_pid(s, "both-marker");
  ASSERT_NE(both_pid, 0);
  base::test::write_file(project_file, "servers: [unclosed\n");
  const std::string broken = error_from(s, "mcp/reload", json::Object{{"workspace", ws}});
  EXPECT_EQ(broken.rfind("gateway/internal: failed to reload workspace MCP config: config error: "
                         "load project mcp: ", 0),
            0u) << broken;
  EXPECT_EQ(text(value_of(s, "mcp/reload", json::Object{})), "{}");
  EXPECT_EQ(server_pid(s, "both-marker"), both_pid);

  // A broken settings.yaml fails the reload before any workspace (the
  // project file without `both` is not read).
  base::test::write_file(project_file, "servers:\n" + stdio_entry("pj", "pj-marker"));
  std::ofstream(settings) << "mcp: [unclosed\n";
  const std::string unread = error_from(s, "mcp/reload", json::Object{});
  EXPECT_EQ(unread.rfind("gateway/internal: failed to read settings.yaml: ", 0), 0u) << unread;
  EXPECT_EQ(server_pid(s, "both-marker"), both_pid);
  // So does a user server that must start and cannot.
  std::ofstream(settings) << "mcp:\n  servers:\n    both:\n      transport: stdio\n"
                             "      command: /nonexistent\n      fail_on_startup_error: true\n";
  const std::string unstarted = error_from(s, "mcp/reload", json::Object{});
  EXPECT_EQ(unstarted.rfind("gateway/internal: failed to reload user-scope MCP config: ", 0), 0u)
      << unstarted;
  EXPECT_EQ(server_pid(s, "both-marker"), both_pid);

  // An entry changed after its approval waits for approval again.
  std::ofstream(settings) << user_settings;
  write_project("pj-changed");
  EXPECT_EQ(text(value_of(s, "mcp/reload", json::Array{ws})), "{}");
  const json::Value again = row_of(s, "pj", "project", ws);
  EXPECT_EQ(text_of(again, "status"), "pending_approval");
  EXPECT_NE(text_of(again, "approval_hash"), hash);
  EXPECT_TRUE(server_gone(s, "pj-marker"));
  EXPECT_EQ(server_pid(s, "both-marker"), both_pid);
}

// ---- OAuth sign-in -------------------------------------------------------------------

TEST(McpMethods, OAuthSignInAndSignOut) {
  if (std::string why = skip_reason(); !why.empty()) GTEST_SKIP() << why;
  testing::OAuthMcpPeer peer;
  // A server whose token endpoint echoes what it was sent in its error
  // body; no metadata anywhere, so its token endpoint is <url>/token.
  testing::LoopbackServer echo;
  echo.set_handler([](const testing::RecordedRequest& r) {
    if (r.method == "POST" && r.target == "/mcp/token") return testing::Reply::text(400, "bad grant: " + r.body);
    if (r.method == "POST") return testing::Reply::text(401, "").header("WWW-Authenticate", "Bearer");
    return testing::Reply::text(404, "");
  });
  ScriptedHome h;
  std::ofstream(h.home / "settings.yaml")
      << "mcp:\n  servers:\n"
         "    oa:\n      transport: http\n      url: " << peer.mcp_url()
      << "\n      auth: {type: oauth}\n      reconnect: {enabled: false}\n"
         "    echo:\n      transport: http\n      url: " << echo.url("/mcp")
      << "\n      auth: {type: oauth}\n      reconnect: {enabled: false}\n"
         "    plain:\n      transport: stdio\n      command: /nonexistent\n      enabled: false\n";
  ServeProcess s(h);
  ASSERT_TRUE(s.ready()) << s.ready_error();

  // The 401 parks the server; mcp/auth describes the flow it needs.
  wait_row(s, "oa", status_is("needs_auth"));
  EXPECT_EQ(text(value_of(s, "mcp/auth", json::Object{{"name", "oa"}})),
            R"({"callback_url":null,"client_id":null,"grant_flow":"AuthorizationCode",)"
            R"("resource_metadata":")" + peer.resource_metadata_url() +
                R"(","scope":null,"server_name":"oa","server_url":")" + peer.mcp_url() + R"("})");
  EXPECT_EQ(error_from(s, "mcp/auth", json::Array{"plain"}),
            "gateway/bad-request: auth error: server 'plain' does not require OAuth flow (resolved: None)");
  EXPECT_EQ(error_from(s, "mcp/auth", json::Array{"nope"}),
            "gateway/bad-request: config error: server 'nope' not found");

  // The client's part: the authorization server from the resource's
  // metadata, its token endpoint, a PKCE verifier; the browser step is
  // the peer's fixed code.
  const auto resource = json::Value::parse(testing::http_call("GET", peer.resource_metadata_url()).body);
  ASSERT_TRUE(resource);
  const std::string issuer = resource->find("authorization_servers")->as_array()[0].as_string();
  const std::string as_metadata = peer.url("/.well-known/oauth-authorization-server") +
                                  issuer.substr(issuer.find("/as"));
  const auto metadata = json::Value::parse(testing::http_call("GET", as_metadata).body);
  ASSERT_TRUE(metadata);
  const std::string token_endpoint = text_of(*metadata, "token_endpoint");
  ASSERT_EQ(token_endpoint, peer.token_url());
  const std::string verifier = "verifier-0123456789-0123456789-0123456789-abc";
  auto complete = [&](std::string name, std::string token_url, json::Value secret,
                      std::string code = std::string(testing::OAuthMcpPeer::kCode)) {
    return rpc(s, "mcp/auth/complete",
               json::Object{{"name", std::move(name)}, {"code", std::move(code)},
                            {"code_verifier", verifier}, {"redirect_uri", "http://127.0.0.1:9/cb"},
                            {"token_url", std::move(token_url)}, {"client_id", "cli"},
                            {"client_secret", std::move(secret)}});
  };

  // Another port is refused before any request.
  const std::string elsewhere = echo.url("/as/token");
  EXPECT_EQ(error_of(complete("oa", elsewhere, nullptr)),
            "gateway/bad-request: auth error: token_url mismatch: client supplied '" + elsewhere +
                "' but the server's discovered endpoint is '" + token_endpoint +
                "' \u2014 refusing to exchange");
  EXPECT_TRUE(peer.token_forms().empty());

  // Letter case and a trailing "/" aside, the endpoint matches; the code is
  // posted to the discovered one. A null secret is no pair, "" is one.
  std::string shouted = token_endpoint + "/";
  for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(text(ok_value(complete("oa", shouted, nullptr))), "{}");
  EXPECT_EQ(text(ok_value(complete("oa", token_endpoint, "", "the-code"))), "{}");
  const std::vector<std::string> forms = peer.token_forms();
  ASSERT_EQ(forms.size(), 2u);
  const std::string posted =
      "grant_type=authorization_code&code=the-code&redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fcb"
      "&client_id=cli&code_verifier=" + verifier;
  EXPECT_EQ(forms[0], posted);
  EXPECT_EQ(forms[1], posted + "&client_secret=");
  for (const testing::RecordedRequest& r : peer.requests()) {
    if (r.method == "POST" && r.target != "/mcp") {
      EXPECT_EQ(r.target, "/as/token");
    }
  }

  // The stored tokens reach the server after a reconnect; no flow is
  // needed any more, and the refusal names no secret.
  EXPECT_EQ(text(value_of(s, "mcp/reconnect", json::Array{"oa"})), "{}");
  const json::Value connected = wait_row(s, "oa", status_is("connected"));
  EXPECT_EQ(connected.find("tool_count")->as_u64(), 1u);
  EXPECT_EQ(error_from(s, "mcp/auth", json::Array{"oa"}),
            "gateway/bad-request: auth error: server 'oa' does not require OAuth flow (resolved: Headers)");

  // Signing out forgets the tokens; the connection stays as it is.
  EXPECT_EQ(text(value_of(s, "mcp/sign-out", json::Object{{"name", "oa"}})), "{}");
  EXPECT_EQ(text(value_of(s, "mcp/sign-out", json::Array{"oa"})), "{}");
  EXPECT_EQ(text_of(row_of(s, "oa"), "status"), "connected");

  // A token endpoint that echoes the form: the reply masks what was sent.
  const std::string code = "code-4c0d3", secret = "client-s3cret";
  const std::string echoed =
      error_of(complete("echo", echo.url("/mcp/token"), secret, code));
  EXPECT_EQ(echoed.rfind("gateway/bad-request: auth error: token exchange failed: HTTP 400", 0), 0u) << echoed;
  EXPECT_NE(echoed.find("code=***"), std::string::npos) << echoed;
  for (const std::string& hidden : {code, verifier, secret}) {
    EXPECT_EQ(echoed.find(hidden), std::string::npos) << echoed;
  }

  // The log says the tokens were stored, and never what was exchanged.
  const testing::Ran ran = s.stop();
  std::string logs = ran.err;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(h.home / "logs", ec)) {
    if (e.is_regular_file()) logs += testing::slurp(e.path());
  }
  EXPECT_NE(logs.find("OAuth flow completed -- tokens stored"), std::string::npos);
  for (const std::string& hidden : {std::string("the-code"), code, verifier, secret}) {
    EXPECT_EQ(logs.find(hidden), std::string::npos) << hidden;
  }
}

}  // namespace
}  // namespace brelm::rpc
