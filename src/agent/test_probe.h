// Probe tools for the turn and tool-call tests (test-only; defined in
// test_support.cc, library brelm_agent_test_support). Apart from
// test_support.h so that tests of the tool-call engine alone need not parse
// the turn harness's headers.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tools/tool.h"

namespace brelm::agent::test {

namespace asio = boost::asio;

// What probe tools saw, shared by the probes of one test.
struct Probe {
  std::mutex mu;
  std::vector<std::string> trace;  // "start:name", "end:name", in order
  std::atomic<int> running{0};
  std::atomic<int> max_running{0};
  std::atomic<int> started{0};
  // Parallel probes wait (up to 5 s) until this many probes have started,
  // so that an overlap the engine allows really happens.
  int rendezvous = 0;

  void note(std::string s);
  std::vector<std::string> snapshot();
};

// A tool that records when it starts and ends and answers "ok <name>".
class ProbeTool final : public tools::Tool {
 public:
  ProbeTool(std::string name, bool parallel, std::shared_ptr<Probe> probe);
  std::string_view name() const override;
  tools::ToolSpec spec() const override;
  bool supports_parallel() const override;
  bool is_long_running() const override;
  asio::awaitable<tools::ToolResult> handle(const json::Value&, const tools::ToolContext&) override;

 private:
  std::string name_;
  bool parallel_;
  std::shared_ptr<Probe> probe_;
};

}  // namespace brelm::agent::test
