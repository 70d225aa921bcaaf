#include "agent_tools/todo.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <unordered_set>

#include "base/utf8.h"
#include "json/writer.h"
#include "serde/serde.h"
#include "tools/catalog.h"

// A todo item as the model writes it: an object with exactly `content` and
// `status`, or the pair [content, status].
template <>
struct brelm::serde::Describe<brelm::tools::TodoItem> {
  using T = brelm::tools::TodoItem;
  static constexpr RecordOpts record{.name = "TodoItem", .unknown = Unknown::kDeny};
  static constexpr auto fields = serde::Fields{
      field("content", &T::content),
      field("status", &T::status),
  };
};

namespace brelm::agent_tools {

namespace {

using json::Object;
using json::Value;
using tools::ToolError;

constexpr std::string_view kTodoTool = "todo_write";
// The order fixes the slots of `counts` in handle(): 0 for pending, 1 for in_progress, 2 for
// completed. Reordering these means changing the result object there too.
constexpr std::array<std::string_view, 3> kStatuses = {"pending", "in_progress", "completed"};

ToolError todo_error(std::string message) {
  return ToolError::failed(std::string(kTodoTool), std::move(message));
}

// The count under `key` of a result's counts; 0 unless a non-negative
// integer.
std::uint64_t count_of(const Value* counts, std::string_view key) {
  const Value* v = counts ? counts->find(key) : nullptr;
  return v && v->is_u64() ? v->as_u64() : 0;
}

}  // namespace

void InMemoryTodoStore::set(const base::Uuid& session, std::vector<tools::TodoItem> items) {
  // Declared outside the locked block so that the old list is destroyed after the lock is
  // released, and other callers do not wait for that.
  std::vector<tools::TodoItem> replaced;
  {
    std::unique_lock lock(mu_);
    replaced = std::exchange(lists_[session], std::move(items));
  }
}

void InMemoryTodoStore::clear(const base::Uuid& session) {
  std::unique_lock lock(mu_);
  lists_.erase(session);
}

std::optional<std::vector<tools::TodoItem>> InMemoryTodoStore::get(
    const base::Uuid& session) const {
  // Readers share the lock, and the copy is made while it is held. A session whose list was set to
  // empty gives an empty vector; one that was never set, or was cleared, gives nullopt.
  std::shared_lock lock(mu_);
  auto it = lists_.find(session);
  if (it == lists_.end()) return std::nullopt;
  return it->second;
}

tools::ToolSpec TodoTool::spec() const {
  return tools::catalog::todo_write(store_->allow_parallel_in_progress());
}

asio::awaitable<tools::ToolResult> TodoTool::handle(const json::Value& arguments,
                                                    const tools::ToolContext& context) {
  const Value* todos = arguments.find("todos");
  if (!todos || !todos->is_array()) co_return base::Fail(todo_error("todos must be an array"));
  // Needed before any work is done, as the session id is dereferenced as the store's key below.
  if (!context.session_id) {
    co_return base::Fail(todo_error("todo_write requires an owning session"));
  }

  std::vector<tools::TodoItem> items;
  items.reserve(todos->as_array().size());
  std::unordered_set<std::string> seen;
  std::uint64_t in_progress = 0;
  std::array<std::uint64_t, 3> counts{};
  for (std::size_t i = 0; i < todos->as_array().size(); ++i) {
    auto read = serde::from_value<tools::TodoItem>(todos->as_array()[i]);
    if (!read) {
      co_return base::Fail(todo_error(fmt::format("todos[{}] is invalid: {}", i, read.error().message)));
    }
    tools::TodoItem item = std::move(*read);
    const auto status = std::find(kStatuses.begin(), kStatuses.end(), item.status);
    if (status == kStatuses.end()) {
      co_return base::Fail(todo_error(fmt::format(
          "todos[{}].status must be one of pending/in_progress/completed, got '{}'", i,
          item.status)));
    }
    // Trimmed before the empty and duplicate checks, so "a" and " a " collide, and the trimmed
    // text is what gets logged and stored.
    item.content = std::string(base::trim_white_space(item.content));
    if (item.content.empty()) {
      co_return base::Fail(todo_error(fmt::format("todos[{}].content must be a non-empty string", i)));
    }
    if (!seen.insert(item.content).second) {
      std::string quoted;
      json::append_quoted(quoted, item.content);
      co_return base::Fail(todo_error(fmt::format("todos[{}].content is a duplicate: {}", i, quoted)));
    }
    // The position in kStatuses is the slot, so "completed" adds to counts[2]. The status check
    // above guarantees an index below 3.
    ++counts[static_cast<std::size_t>(status - kStatuses.begin())];
    if (*status == "in_progress") ++in_progress;
    items.push_back(std::move(item));
  }
  // Checked after the loop so that the message can give the full number: three such items report
  // "got 3".
  if (in_progress >= 2 && !store_->allow_parallel_in_progress()) {
    co_return base::Fail(todo_error(fmt::format(
        "at most one task may be in_progress (got {}; allow_parallel_in_progress is false)",
        in_progress)));
  }

  if (context.todo_sink) {
    tools::SinkResult logged = co_await context.todo_sink->append(items);
    if (!logged) {
      co_return base::Fail(todo_error("failed to append todo update to log: " + logged.error()));
    }
  }
  // `items` is passed without a move, because the loop below still takes its strings for the
  // answer.
  store_->set(*context.session_id, items);

  json::Array listed;
  listed.reserve(items.size());
  for (tools::TodoItem& item : items) {
    listed.emplace_back(Object{{"content", Value(std::move(item.content))},
                               {"status", Value(std::move(item.status))}});
  }
  Value result(Object{{"todos", Value(std::move(listed))},
                      {"counts", Value(Object{{"pending", Value(counts[0])},
                                              {"in_progress", Value(counts[1])},
                                              {"completed", Value(counts[2])}})}});
  co_return tools::ToolOutput{std::move(result), false};
}

std::string TodoTool::render(const json::Value&, const tools::ToolOutput& output) const {
  // Missing or malformed counts are printed as 0, so an unexpected output still renders.
  const Value* counts = output.content.find("counts");
  return fmt::format("Updated todo list: {} pending, {} in progress, {} completed.",
                     count_of(counts, "pending"), count_of(counts, "in_progress"),
                     count_of(counts, "completed"));
}

}  // namespace brelm::agent_tools
