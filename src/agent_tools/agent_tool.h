// What the agent tools share: their name and traits (whether calls may
// overlap the other calls of a step, whether a call may wait long, where
// code mode offers the tool: by default to the model directly and never to
// code cells) are fixed when the tool is built.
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
    tools::CodeModeExposure exposure = tools::CodeModeExposure::kDirectOnly;
  };

  // `name` is a literal: it outlives the tool.
  AgentTool(std::string_view name, Traits traits) : name_(name), traits_(traits) {}

  std::string_view name() const final { return name_; }
  bool supports_parallel() const final { return traits_.parallel; }
  bool is_long_running() const final { return traits_.long_running; }
  tools::CodeModeExposure code_mode_exposure() const final { return traits_.exposure; }

 private:
  std::string_view name_;
  Traits traits_;
};

}  // namespace brelm::agent_tools
