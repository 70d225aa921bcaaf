// The post-hooks the turn loop installs, in this order: GoalWrapupHook,
// then TruncationHook. Both change only `rendered`; neither keeps state
// between calls, so one shared instance serves all concurrent calls.
#pragma once

#include <cstddef>
#include <memory>

#include "tools/pipeline.h"

namespace brelm::tools {

// Cuts a `rendered` text longer than `max_bytes` at the last character
// boundary not beyond the limit and appends
// "[...truncated, <n> chars total]", n being the untruncated byte length.
class TruncationHook final : public PostHook {
 public:
  explicit TruncationHook(std::size_t max_bytes) : max_bytes_(max_bytes) {}
  static std::shared_ptr<TruncationHook> arc(std::size_t max_bytes) {
    return std::make_shared<TruncationHook>(max_bytes);
  }
  asio::awaitable<void> run(const ToolCall& call, ToolResultData& result,
                            const ToolContext& context) override;
  // The same cut, as a plain function.
  static void truncate(std::string& text, std::size_t max_bytes);

 private:
  std::size_t max_bytes_;
};

// In an automated run (not a person's own turn), turns an update_goal
// result that completes or blocks the goal into an instruction to close the
// run, appended to `rendered`.
class GoalWrapupHook final : public PostHook {
 public:
  static std::shared_ptr<GoalWrapupHook> arc() { return std::make_shared<GoalWrapupHook>(); }
  asio::awaitable<void> run(const ToolCall& call, ToolResultData& result,
                            const ToolContext& context) override;
};

}  // namespace brelm::tools
