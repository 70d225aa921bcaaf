/*
 * Runs one tool call to its end and packs either the error text or the output with its rendering
 * into a Called. The recording sinks keep what they are given in vectors that a test can read
 * afterwards, or refuse it with a preset text.
 */
#include "agent_tools/test_support.h"

#include <fmt/format.h>

#include "tools/test_support.h"

namespace brelm::agent_tools::testing {

Called call(tools::Tool& tool, json::Value arguments, const tools::ToolContext& context) {
  tools::ToolResult r = tools::testing::run(tool.handle(arguments, context));
  // A tool error skips render(), so `rendered` stays empty. An output can carry is_error too;
  // whether `error` is set tells the two apart.
  if (!r) return Called{json::Value(), true, r.error().display(), {}};
  std::string rendered = tool.render(arguments, *r);
  return Called{r->content, r->is_error, std::nullopt, std::move(rendered)};
}

json::Value js(std::string_view text) { return json::Value::parse(text).value(); }

asio::awaitable<tools::SinkResult> RecordingSinks::append(const std::vector<tools::TodoItem>& items) {
  if (refuse) co_return base::Fail(*refuse);
  todos.push_back(items);
  co_return tools::SinkResult{};
}

asio::awaitable<tools::SinkResult> RecordingSinks::create(const tools::Goal& goal) {
  if (refuse) co_return base::Fail(*refuse);
  goals.push_back(fmt::format("create {} r{}", goal.phase, goal.revision));
  co_return tools::SinkResult{};
}

asio::awaitable<tools::SinkResult> RecordingSinks::update(const tools::Goal& goal) {
  if (refuse) co_return base::Fail(*refuse);
  goals.push_back(fmt::format("update {} r{}", goal.phase, goal.revision));
  co_return tools::SinkResult{};
}

asio::awaitable<tools::SinkResult> RecordingSinks::append(bool active) {
  if (refuse) co_return base::Fail(*refuse);
  plan_modes.push_back(active);
  co_return tools::SinkResult{};
}

}  // namespace brelm::agent_tools::testing
