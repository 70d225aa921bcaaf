// What the agent tools share: each is offered to the model directly and
// never to code cells, and its name and traits (whether its calls may
// overlap the other calls of a step, whether a call may wait long) are
// fixed when it is built.
#pragma once

#include <string_view>

#include "tools/tool.h"

namespace brelm::agent_tools {

namespace asio = boost::asio;

class AgentTool : public tools::Tool {
 public:
  struct Traits {
    bool parallel = false;
    bool long_running = false;
  };

  // `name` is a literal: it outlives the tool.
  AgentTool(std::string_view name, Traits traits) : name_(name), traits_(traits) {}

  std::string_view name() const final { return name_; }
  bool supports_parallel() const final { return traits_.parallel; }
  bool is_long_running() const final { return traits_.long_running; }
  tools::CodeModeExposure code_mode_exposure() const final {
    return tools::CodeModeExposure::kDirectOnly;
  }

 private:
  std::string_view name_;
  Traits traits_;
};

}  // namespace brelm::agent_tools
