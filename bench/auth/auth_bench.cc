// What a request pays for its credential, and what a change of the
// credential file costs.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "auth/credential_file.h"
#include "auth/file_store.h"
#include "auth/store_resolver.h"

namespace brelm::auth {
namespace {

// mkdtemp fills in the X's inside pattern's own buffer, so after the call pattern holds the real
// path. Callers remove the directory themselves.
std::filesystem::path fresh_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "brelm-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

// A file as an installation has it: a few keys, the user's grant, a few
// MCP grants.
CredentialDocument typical_document() {
  CredentialDocument doc;
  for (int i = 0; i < 8; ++i) doc.api_keys["PROVIDER_" + std::to_string(i) + "_API_KEY"] = "sk-0123456789abcdef";
  cred::OAuthTokenSet t;
  t.access_token = std::string(800, 'a');
  t.refresh_token = std::string(400, 'r');
  // Far enough ahead that the grant counts as unexpired while the benchmark runs.
  t.expires_at = 4'000'000'000;
  // BM_ResolveValidGrant passes the same URL and client id to with_oauth; change them together.
  t.issuer = cred::IssuerSnapshot{"https://id.example/token", "client"};
  doc.user["session"] = cred::GrantRecord{t.to_json()};
  for (int i = 0; i < 4; ++i) doc.mcp["server-" + std::to_string(i)] = cred::GrantRecord{t.to_json()};
  return doc;
}

void BM_ResolveValidGrant(benchmark::State& state) {
  const auto dir = fresh_dir();
  // Declared before the store, which is given its blocking pool, so the runtime is destroyed after
  // the store.
  async::Runtime rt(async::RuntimeOptions{1, 1});
  auto store = *FileCredentialStore::open(dir / ".credentials.yaml", rt.blocking());
  const CredentialDocument doc = typical_document();
  const auto& payload = std::get<cred::GrantRecord>(doc.user.at("session")).payload;
  // Only the user's grant goes into the file here, not the API keys or the MCP grants.
  if (!rt.block_on(store_oauth_token_set(*store, user_grant_key(),
                                         *cred::OAuthTokenSet::from_json(payload)))) {
    state.SkipWithError("could not store the grant");
    return;
  }
  // Both exchanges fail at once without a network, so no token request can slip into the timing.
  class Unused final : public OAuthTokenExchanger {
    boost::asio::awaitable<TokenResult> exchange_code(const config::OAuthIssuerConfig&,
                                                      std::string) override {
      co_return base::Fail(std::string("unused"));
    }
    boost::asio::awaitable<TokenResult> refresh_token(const config::OAuthIssuerConfig&,
                                                      std::string) override {
      co_return base::Fail(std::string("unused"));
    }
  };
  StoreCredentialResolver resolver =
      StoreCredentialResolver("route", cred::CredentialScope::kLlm, std::nullopt, UserGrantSource{},
                              store)
          .with_oauth(std::make_shared<Unused>(), {"https://id.example/token", "client"});
  // The whole loop runs inside one block_on, so entering the runtime is paid once and not per
  // resolve. The closure is a temporary, but it lives until block_on returns, after the coroutine
  // has ended.
  rt.block_on([&]() -> boost::asio::awaitable<void> {
    for (auto _ : state) {
      auto r = co_await resolver.resolve();
      benchmark::DoNotOptimize(r);
    }
  }());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ResolveValidGrant);

void BM_ReadDocument(benchmark::State& state) {
  // Serialised once outside the loop, so only the parsing is timed.
  const std::string text = *write_credential_document(typical_document());
  for (auto _ : state) benchmark::DoNotOptimize(read_credential_document(text));
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_ReadDocument);

void BM_WriteDocument(benchmark::State& state) {
  const CredentialDocument doc = typical_document();
  for (auto _ : state) benchmark::DoNotOptimize(write_credential_document(doc));
}
BENCHMARK(BM_WriteDocument);

// One locked read-modify-write of the file, synced to the device.
void BM_SetApiKey(benchmark::State& state) {
  const auto dir = fresh_dir();
  async::Runtime rt(async::RuntimeOptions{1, 1});
  auto store = *FileCredentialStore::open(dir / ".credentials.yaml", rt.blocking());
  // Binding to the data member keeps the whole temporary document alive for the loop; an accessor
  // returning a reference might not.
  for (const auto& [name, secret] : typical_document().api_keys) {
    // No return is needed: after SkipWithError the timed loop runs no iterations.
    if (!rt.block_on(store->set({name}, secret))) state.SkipWithError("could not store a key");
  }
  // Makes each value new ("sk-0", "sk-1", ...) under one name, so the file stays at nine keys,
  // eight from the setup and BENCH_KEY, however many iterations run.
  int i = 0;
  for (auto _ : state) {
    auto st = rt.block_on(store->set({"BENCH_KEY"}, "sk-" + std::to_string(i++)));
    benchmark::DoNotOptimize(st);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SetApiKey)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brelm::auth
