// The transcript tests' fixture: the LLM adapters against a scripted
// provider on loopback, with instant retries and a fake credential.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>

#include "async/runtime.h"
#include "async/test_support.h"
#include "llm/adapter.h"
#include "llm/sse.h"
#include "log/capture.h"
#include "serde/serde.h"
#include "tests/support/loopback_server.h"
#include "tests/support/scripted_provider.h"
#include "brelm_test_paths.h"

namespace brelm::llm::test {


namespace asio = boost::asio;
namespace fs = std::filesystem;
using brelm::testing::LoopbackServer;
using brelm::testing::Reply;
using namespace std::chrono_literals;

inline const fs::path kDir = fs::path(BRELM_SOURCE_DIR) / "tests/llm";

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Serves `text` in pieces of `piece` bytes, so that events and lines are
// cut at every kind of place.
inline Reply sse_in_pieces(const std::string& text, std::size_t piece = 7) {
  Reply r = Reply::sse({});
  for (std::size_t at = 0; at < text.size(); at += piece) r.chunk(text.substr(at, piece));
  return r;
}

using brelm::testing::InstantRetryTiming;
using brelm::testing::FakeCredentialResolver;

// One chunk with every value it carries: the short description, or for
// the chunks that carry records (calls, results, citations) the record's
// JSON form, so that a lost title or cited text shows.
std::string full_line(const StreamChunk& c);

struct Outcome {
  std::vector<std::string> lines;  // described chunks, then "ok" or "error: ..."
  std::vector<LlmRetrySignal> signals;
};

// Its members are defined once, in transcript_test.cc.
class TranscriptTest : public ::testing::Test {
 protected:
  TranscriptTest();

  std::shared_ptr<OpenAiCompletionsAdapter> adapter(HttpSettings http = fast_settings(),
                                                    bool zai = false);
  static HttpSettings fast_settings();
  // fast_settings() without retries: a transcript that breaks off is read once.
  static HttpSettings single_attempt();
  static ModelList models();
  static LlmRequest simple_request();
  Outcome run(const LlmAdapter& a, LlmRequest request);
  std::shared_ptr<OpenAiResponsesAdapter> responses_adapter(HttpSettings http = fast_settings());
  // Plays every transcript of `dir` and compares the described chunks with
  // the file beside it (rewritten when BRELM_REWRITE_GOLDEN is set).
  void play_transcripts(const LlmAdapter& a, const fs::path& dir, const LlmRequest& r);
  std::shared_ptr<AnthropicAdapter> anthropic_adapter(std::optional<std::string> ttl = "1h",
                                                      bool allow_unsigned = false,
                                                      HttpSettings http = fast_settings());
  std::vector<std::string> run_lines(LlmRequest request = simple_request());

  async::Runtime rt_;
  LoopbackServer server_;
  std::shared_ptr<FakeCredentialResolver> resolver_ = std::make_shared<FakeCredentialResolver>();
  std::shared_ptr<InstantRetryTiming> timing_ = std::make_shared<InstantRetryTiming>();
};

}  // namespace brelm::llm::test
