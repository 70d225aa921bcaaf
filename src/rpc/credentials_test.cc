// The credential handlers in process: what a credential change removes
// from the model cache, and that no secret reaches a reply or a log event.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "actor/registry.h"
#include "async/runtime.h"
#include "async/task_group.h"
#include "auth/file_store.h"
#include "base/test_files.h"
#include "json/writer.h"
#include "log/capture.h"
#include "routes/catalog.h"
#include "routes/models_cache.h"
#include "routes/registry.h"
#include "rpc/dispatch.h"
#include "rpc/route_refresh.h"
#include "server/state.h"
#include "tests/support/scripted_provider.h"

namespace brelm::rpc {
namespace {

namespace fs = std::filesystem;

// A server state over a temporary home: a credential file store, a preset
// folder, a cache and settings.yaml; no session.
struct Home {
  // Members are destroyed in reverse order: the state first, then the runtime, the folder last.
  // The state is built with `rt.blocking()`, so the runtime must be declared before it.
  base::test::TempDir tmp;
  async::Runtime rt{async::RuntimeOptions{.worker_threads = 3, .blocking_threads = 2}};
  server::AppState state;

  Home() {
    // Made up front so that a test can write a preset file straight into `presets/llm`;
    // `preset_dir` below points at the parent folder.
    fs::create_directories(tmp.path() / "presets/llm");
    server::AppStateParts parts;
    parts.registry = std::make_shared<actor::ActorRegistry>();
    parts.llm = routes::LlmRegistry::create();
    parts.config.paths.cache_dir = tmp.path() / "cache";
    parts.config.paths.preset_dir = tmp.path() / "presets";
    // Named here but not created: a test that needs settings writes the file itself.
    parts.settings_path = tmp.path() / "settings.yaml";
    auto store = auth::build_credential_store(std::nullopt, tmp.path(), rt.blocking());
    EXPECT_TRUE(store);
    parts.credential_store = *store;
    state = server::AppState::with_all(std::move(parts), rt.blocking());
  }

  // Blocks the calling thread until the handler's result is there. The request id is absent, so
  // the dispatch line logs it as None.
  protocol::RemoteResult call(const std::string& method, json::Value args) {
    return rt.block_on(dispatch(method, std::nullopt, std::move(args), state));
  }
  // A cached list for the channel (one model).
  fs::path cache(std::string_view preset, std::string_view channel) const {
    // The path is built from the same cache folder that the state's config names, so a list
    // written here is one the invalidation can find. The returned path lets a test check later
    // whether the file is still there.
    auto path = routes::model_fetcher::cache_file_path(tmp.path() / "cache", preset, channel);
    config::ModelInfo m;
    m.id = "m";
    EXPECT_TRUE(path && routes::model_fetcher::write_cache(*path, {m}).ok());
    return *path;
  }
};

// Turns each event with this exact message into one string of its route, preset and channel, in
// that order, skipping absent fields. An event with a route alone gives "route=openai-api ",
// trailing space included. An event with none of the three gives an empty string and still counts,
// so the size of the result is the number of matching lines.
std::vector<std::string> messages(const log::ScopedCapture& capture, std::string_view message) {
  std::vector<std::string> out;
  for (const auto& e : capture.events()) {
    if (e.message != message) continue;
    std::string fields;
    for (const char* key : {"route", "preset", "channel"}) {
      if (auto v = e.field(key)) fields += std::string(key) + "=" + *v + " ";
    }
    out.push_back(fields);
  }
  return out;
}

// Calls the invalidation directly, with lists cached for three presets, and checks both the files
// and the log lines after each key. A key is matched either by an explicit `api_key_env` or by the
// name derived from the route id: openrouter-api gives OPENROUTER_API_API_KEY.
TEST(CredentialCacheInvalidation, AKeyRemovesTheListsOfTheRoutesUsingIt) {
  log::ScopedCapture capture{"server::rpc_unary=debug"};
  Home h;
  // The temporary stream closes at the end of this statement, so the whole file is on disk before
  // the first invalidation.
  std::ofstream(h.state.settings_path)
      << "llm:\n  providers:\n"
         "    - {id: shared-or, provider: openrouter, channel: api, api_key_env: SHARED}\n"
         "    - {id: custom, api: openai-completions, base_url: 'http://127.0.0.1:9', api_key_env: SHARED}\n"
         "    - {id: openai-api, provider: openai, channel: api}\n";
  const fs::path openai = h.cache("openai", "api");
  const fs::path openrouter = h.cache("openrouter", "api");
  // The control: none of the keys below belongs to a deepseek route, so this list must outlast
  // them all.
  const fs::path deepseek = h.cache("deepseek", "api");

  // A key nobody uses removes nothing; an explicit reference is matched on
  // its own name only; a derived one on the route id; a route in the
  // catalogue and in settings.yaml is tried twice, logged once.
  struct Step {
    const char* key;
    std::vector<fs::path> gone;
    std::vector<std::string> logged;
  };
  // The order matters, because the steps share the cached files. OPENROUTER_API_API_KEY takes the
  // openrouter list first, so SHARED finds nothing left and logs nothing.
  const Step steps[] = {
      {"NOBODY_API_KEY", {}, {}},
      {"OPENROUTER_API_API_KEY", {openrouter}, {"route=openrouter-api "}},
      {"SHARED", {}, {}},  // the catalogue's list went with the step before
      {"OPENAI_API_API_KEY", {openai}, {"route=openai-api "}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.key);
    // Without this the lines of earlier steps would be compared with this step's expectation.
    capture.clear();
    h.rt.block_on(invalidate_cache_for_credential(h.state, step.key));
    for (const fs::path& p : step.gone) EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_EQ(messages(capture, "invalidated model cache after credential change"), step.logged);
  }
  EXPECT_TRUE(fs::exists(deepseek));
  // The second step removed this list. Once it is back, SHARED has something to remove, and
  // `shared-or` is logged with its preset and channel. `custom` names SHARED too but has no preset
  // or channel, and no line is expected for it.
  h.cache("openrouter", "api");
  capture.clear();
  h.rt.block_on(invalidate_cache_for_credential(h.state, "SHARED"));
  EXPECT_FALSE(fs::exists(openrouter));
  EXPECT_EQ(messages(capture, "invalidated model cache after credential change"),
            std::vector<std::string>{"route=shared-or preset=openrouter channel=api "});
}

// `second` has an API key channel and a user grant channel. Its cached list belongs to the key
// channel, yet it must go, because one user grant channel is enough to clear the whole preset.
TEST(CredentialCacheInvalidation, ThePlatformSignInClearsEveryUserGrantPreset) {
  log::ScopedCapture capture{"server::rpc_unary=debug"};
  Home h;
  // Written after the state was built, so the preset has to be picked up from the folder later on.
  std::ofstream(h.tmp.path() / "presets/llm/second.json")
      << R"({"id":"second","name":"Second","api":"openai-completions","channels":[)"
         R"({"id":"key","label":"Key","base_url":"http://127.0.0.1:9","supported_auth":["api_key_env"],"default_auth":"api_key_env"},)"
         R"({"id":"sub","label":"Sub","base_url":"http://127.0.0.1:9","supported_auth":["user_grant"],"default_auth":"user_grant"}]})";
  const fs::path platform = h.cache("quassivar", "subscription");
  const fs::path second = h.cache("second", "key");
  const fs::path keyed = h.cache("openai", "api");
  h.rt.block_on(invalidate_user_grant_caches(h.state));
  // The folder two levels above the list must be gone, not just the file. The openai list checked
  // below shows that the removal stops short of the other presets.
  EXPECT_FALSE(fs::exists(platform.parent_path().parent_path()));
  EXPECT_FALSE(fs::exists(second.parent_path().parent_path()));
  EXPECT_TRUE(fs::exists(keyed));
  EXPECT_EQ(messages(capture, "invalidated model cache after platform session change").size(), 2u);
  h.rt.block_on(invalidate_user_grant_caches(h.state));  // nothing cached: logged all the same
  // The capture was not cleared: two lines from the first call and two from the second.
  EXPECT_EQ(messages(capture, "invalidated model cache after platform session change").size(), 4u);
}

// Refreshes of one route from many tasks at once, beside readers of the
// live registry and a key that comes and goes: every refresh ends with the
// route found, and the last one, with the key stored, leaves it live with
// the provider's list. (Its point is the run under ThreadSanitizer.)
TEST(RouteRefreshStress, ConcurrentRefreshesOfOneRoute) {
  // Declared before the home, so it is destroyed after it and is still there while the runtime
  // shuts down.
  testing::ScriptedProvider provider{testing::WireApi::kChatCompletions};
  provider.set_models({{"m1", 0}, {"m2", 0}});
  Home h;
  ASSERT_TRUE(testing::write_scripted_home(h.tmp.path(), h.tmp.path() / "ws", provider.base_url()));
  const protocol::credentials::CredentialRef key{"SCRIPTED_API_API_KEY"};
  auto store = h.state.credential_store;
  auto set_key = [&](bool present) {
    // A coroutine lambda keeps its captures in the closure object, not in the coroutine frame.
    // `change` is a named local that lives until `block_on` returns; calling a temporary lambda
    // here would leave the captures dangling.
    auto change = [store, key, present]() -> boost::asio::awaitable<base::Status> {
      if (present) co_return co_await store->set(key, "sk-stress");
      co_return co_await store->unset(key);
    };
    EXPECT_TRUE(h.rt.block_on(change()));
  };
  set_key(true);

  std::atomic<bool> done{false};
  // Walks the live registry without pause while refreshes change it. The results are dropped,
  // since the reads themselves are the point.
  std::thread reader([&] {
    while (!done) {
      for (auto& [entry, adapter] : h.state.llm->paired_providers()) {
        if (adapter) (void)adapter->list_models();
      }
      (void)h.state.llm->fetch_error("scripted-api");
    }
  });
  auto refreshes = [&]() -> boost::asio::awaitable<std::vector<bool>> {
    const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
    async::TaskGroup<bool> group(executor);
    for (int i = 0; i < 8; ++i) {
      // Captures nothing and takes its inputs as parameters: the closure is a temporary that is
      // gone before the task ends, while parameters live in the coroutine frame. `state` stays a
      // reference, to a home that outlives the join. Eight tasks of three rounds make 24
      // refreshes, half of them with the flag set.
      group.spawn([](const server::AppState& state, int n) -> boost::asio::awaitable<bool> {
        bool found = true;
        for (int round = 0; round < 3; ++round) {
          const RouteRefreshOutcome outcome = co_await refresh_route_models(state, "scripted-api", n % 2 == 0);
          found = found && outcome.kind == RouteRefreshOutcome::Kind::kFetched;
        }
        co_return found;
      }(h.state, i));
    }
    std::vector<async::JoinResult<bool>> joined = co_await group.join();
    std::vector<bool> out;
    // A task that did not finish normally counts as false, and its value is not read.
    for (auto& r : joined) out.push_back(r.ok() && *r);
    co_return out;
  };
  std::thread keys([&] {
    // Even rounds unset the key and odd rounds set it. The last round is 5, so the key is stored
    // when the thread ends, which the final refresh relies on.
    for (int i = 0; i < 6; ++i) set_key(i % 2 == 1);
  });
  const std::vector<bool> found = h.rt.block_on(refreshes());
  keys.join();
  // Must come before the join, as the reader loops until it sees the flag.
  done = true;
  reader.join();
  EXPECT_EQ(found, std::vector<bool>(8, true));

  const RouteRefreshOutcome last = h.rt.block_on(refresh_route_models(h.state, "scripted-api", true));
  ASSERT_EQ(last.kind, RouteRefreshOutcome::Kind::kFetched);
  EXPECT_EQ(last.fetched.models.size(), 2u);
  // Checked with ASSERT because the next line dereferences the adapter.
  ASSERT_NE(h.state.llm->get("scripted-api"), nullptr);
  EXPECT_EQ(h.state.llm->get("scripted-api")->list_models().size(), 2u);
}

TEST(CredentialHandlers, NoSecretInAReplyOrALogEvent) {
  // Comes before the home so that events from building the state are captured as well.
  log::ScopedCapture capture;  // every target, every level
  Home h;
  std::string replies;
  // Collects the written form of every reply, accepted or refused, so one search at the end covers
  // them all.
  auto call = [&](const std::string& method, json::Value args) {
    const protocol::RemoteResult r = h.call(method, std::move(args));
    replies += protocol::write_remote_result(r);
    return r;
  };
  auto tokens = [](std::string access) {
    return json::Object{{"access_token", std::move(access)}, {"refresh_token", "rt-secret-3"}};
  };
  EXPECT_TRUE(call("credentials/set-api-key", json::Object{{"key_ref", "K"}, {"value", "sk-secret-1"}}).is_ok());
  EXPECT_TRUE(call("credentials/store-grant",
                   json::Object{{"target", "provider"}, {"provider", "nobody"}, {"token_set", tokens("at-secret-2")}})
                  .is_ok());
  // Refused requests name no secret either.
  EXPECT_FALSE(call("credentials/set-api-key", json::Array{"K", "sk-secret-1", "extra"}).is_ok());
  EXPECT_FALSE(call("credentials/store-grant", json::Object{{"target", "provider"}, {"token_set", tokens("at-secret-2")}})
                   .is_ok());
  EXPECT_FALSE(call("credentials/set-api-key", json::Object{{"key_ref", 5}, {"value", "sk-secret-1"}}).is_ok());
  EXPECT_FALSE(call("credentials/set-api-key", json::Object{{"key_ref", "K"}, {"value", json::Array{"sk-secret-1"}}}).is_ok());
  // The whole argument is the secret here: the message may name its type but must not quote its
  // value.
  EXPECT_EQ(call("credentials/set-api-key", json::Value("sk-secret-1")).error().message,
            "invalid args: invalid type: string, expected struct CredentialsSetApiKeyRequest");
  // The secret stands where a number is expected, so a parser that echoes the bad value would leak
  // it.
  EXPECT_EQ(call("credentials/store-grant",
                 json::Object{{"target", "provider"},
                              {"provider", "nobody"},
                              {"token_set", json::Object{{"access_token", "t"}, {"expires_at", "rt-secret-3"}}}})
                .error()
                .message,
            "invalid args: invalid type: string, expected u64");
  EXPECT_TRUE(call("credentials/list-records", json::Object{}).is_ok());
  EXPECT_TRUE(call("credentials/sign-out", json::Object{{"target", "provider"}, {"provider", "nobody"}}).is_ok());
  // The two re-evaluations end with their line.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // These lines can arrive after the replies. Waiting for them brings their events into the search
  // below, and the deadline turns a missing line into a failed check instead of a hang.
  while (std::chrono::steady_clock::now() < until &&
         messages(capture, "no routes affected by credential change").size() < 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(messages(capture, "no routes affected by credential change").size(), 2u);
  for (const char* secret : {"sk-secret-1", "at-secret-2", "rt-secret-3"}) {
    EXPECT_EQ(replies.find(secret), std::string::npos) << secret << " in " << replies;
    for (const auto& e : capture.events()) {
      std::string text = e.message;
      // The field values are searched along with the message, since a secret could be logged in
      // either.
      for (const auto& f : e.fields) text += " " + f.value.text();
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    }
  }
}

}  // namespace
}  // namespace brelm::rpc
