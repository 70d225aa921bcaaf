// A second process for the tests that need one on the same home:
//
//   telemetry_test_driver upload <home> <intake url> <token>
//       one upload run of the home's spool; prints "stop=<reason>" or
//       "ok sent=<n>"
//   telemetry_test_driver identity <home>
//       prints the installation id of the home
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "async/runtime.h"
#include "http/client.h"
#include "telemetry/identity.h"
#include "telemetry/intake.h"
#include "telemetry/state.h"
#include "telemetry/uploader.h"
#include "telemetry/wiring.h"

namespace {

using namespace brelm;
using namespace brelm::telemetry;

class FixedToken final : public AccessTokenSource {
 public:
  explicit FixedToken(std::string token) : token_(std::move(token)) {}
  boost::asio::awaitable<std::optional<std::string>> access_token() override { co_return token_; }
  // Gives nothing, so a 401 ends the run as Unauthorized after one post instead of being retried
  // with the same token.
  boost::asio::awaitable<std::optional<std::string>> force_refresh(std::string) override {
    co_return std::nullopt;
  }

 private:
  std::string token_;
};

int upload(const std::filesystem::path& home, const std::string& url, const std::string& token) {
  // Declared first so that it is destroyed last: the client uses its executor and the uploader
  // holds a plain pointer to its blocking pool.
  async::Runtime rt(async::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  http::ClientOptions options;
  options.use_proxies = false;
  auto client = http::Client::create(rt.executor(), options);
  if (!client) return 2;
  Uploader u;
  u.streams = {{home / kBehaviorDir, kBehaviorSuffix, IntakeStream::kEvents},
               {home / kMetricsDir, kMetricsSuffix, IntakeStream::kTelemetry}};
  // Lock and state sit at fixed names under the home, so this process contends with any other
  // uploader given the same lock path and continues from the offsets that one saved.
  u.lock_path = home / kTelemetryDir / kUploadLockFile;
  u.intake = std::make_shared<HttpIntakeClient>(url, *client);
  u.tokens = std::make_shared<FixedToken>(token);
  u.state = std::make_shared<LocalUploadState>(home / kTelemetryDir / kUploadStateFile);
  u.blocking = &rt.blocking();
  const RunOutcome out = rt.block_on(u.run_once());
  // A stopped run still returns 0, so a caller has to read the printed line to tell it from a
  // finished one. Exit code 2 is kept for wrong arguments and for a client that could not be
  // created.
  if (out.stop) {
    std::printf("stop=%s\n", std::string(stop_reason_name(*out.stop)).c_str());
  } else {
    std::printf("ok sent=%llu\n", static_cast<unsigned long long>(out.report.sent));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  // argc counts the program name too: name, command, home, url and token make 5.
  if (command == "upload" && argc == 5) return upload(argv[2], argv[3], argv[4]);
  if (command == "identity" && argc == 3) {
    std::printf("%s\n", load_or_create_installation_id(argv[2]).installation_id.c_str());
    return 0;
  }
  std::fprintf(stderr, "usage: %s upload <home> <intake url> <token> | identity <home>\n", argv[0]);
  return 2;
}
