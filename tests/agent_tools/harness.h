// A turn machine with the agent tools, registered as the service graph
// registers the built-in tools, over a temporary workspace; and a client
// that answers the questions its turns ask. Test-only (harness.cc).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/test_support.h"
#include "agent_tools/questions.h"
#include "base/test_files.h"

namespace brelm::agent_tools {

struct AgentToolsHarness {
  using Strings = std::vector<std::string>;

  AgentToolsHarness();
  ~AgentToolsHarness();

  base::test::TempDir tmp;  // the workspace; its "home" holds the user layer
  agent::test::TurnHarness h;
  std::shared_ptr<HubQuestionSink> sink;
  async::Receiver<PendingQuestion> notices;
  QuestionHub hub;
  std::shared_ptr<tools::GoalStore> goals;
  std::vector<tools::Disposer> disposers;

  base::Uuid session() const;
  // Answers the questions of the turns that follow, in order, with
  // `replies`; appends the questions asked (compact JSON) to `asked`.
  async::JoinHandle<void> answer(std::vector<tools::AskResult> replies, Strings* asked);
  // The rendered results of the log's tool calls, in order.
  Strings results() const;
};

}  // namespace brelm::agent_tools
