// The session's todo list: the store that keeps each live session's latest
// list, and the todo_write tool through which the model replaces it.
//
// Every call sends the complete list. The tool checks it strictly (known
// statuses, non-empty unique texts, at most one item in progress unless the
// settings allow several), records it in the session log through the
// call's todo sink, and only then stores it; a refused list changes
// nothing.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "agent_tools/agent_tool.h"
#include "tools/agent_services.h"

namespace brelm::agent_tools {

// The process-wide todo store. Thread-safe: the lock is held only for the
// map update, never across a suspension.
class InMemoryTodoStore final : public tools::TodoStore {
 public:
  explicit InMemoryTodoStore(bool allow_parallel_in_progress)
      : allow_parallel_(allow_parallel_in_progress) {}

  bool allow_parallel_in_progress() const override { return allow_parallel_; }
  void set(const base::Uuid& session, std::vector<tools::TodoItem> items) override;
  void clear(const base::Uuid& session) override;
  // The session's list; nullopt when it has none.
  std::optional<std::vector<tools::TodoItem>> get(const base::Uuid& session) const;

 private:
  const bool allow_parallel_;
  mutable std::shared_mutex mu_;
  std::unordered_map<base::Uuid, std::vector<tools::TodoItem>> lists_;
};

class TodoTool final : public AgentTool {
 public:
  explicit TodoTool(std::shared_ptr<tools::TodoStore> store)
      : AgentTool("todo_write", {}), store_(std::move(store)) {}

  tools::ToolSpec spec() const override;
  // {todos: [{content, status}...], counts: {pending, in_progress, completed}}.
  asio::awaitable<tools::ToolResult> handle(const json::Value& arguments,
                                            const tools::ToolContext& context) override;
  // "Updated todo list: N pending, N in progress, N completed."
  std::string render(const json::Value& arguments, const tools::ToolOutput& output) const override;

 private:
  std::shared_ptr<tools::TodoStore> store_;
};

}  // namespace brelm::agent_tools
