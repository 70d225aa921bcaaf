#include "agent/tool_calls.h"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <utility>

#include "async/sync.h"
#include "async/task_group.h"

namespace brelm::agent {

namespace asio = boost::asio;
using protocol::ToolResultData;
using protocol::message::ToolCall;

namespace {

// What one grouped call yields. Deliberately without ok(): the task group
// must not read a failed call as a failed task and cancel its siblings.
struct Slot {
  std::size_t index = 0;
  CallOutcome outcome;
};

// Runs one parallel-capable call holding its permit. Everything is taken by
// value: a dropped group aborts its tasks without waiting for them.
asio::awaitable<Slot> run_grouped(std::size_t index, ToolCall call, tools::Pipeline pipeline,
                                  tools::ToolContext context, async::SemaphorePermit permit) {
  CallOutcome outcome = co_await pipeline.run(call, context);
  permit.release();
  co_return Slot{index, std::move(outcome)};
}

}  // namespace

asio::awaitable<std::vector<CallOutcome>> run_tool_calls(const std::vector<ToolCall>& calls,
                                                         const tools::Pipeline& pipeline,
                                                         const tools::ToolContext& context,
                                                         std::size_t pool_size) {
  std::vector<std::optional<CallOutcome>> slots(calls.size());
  if (calls.empty()) co_return std::vector<CallOutcome>{};
  auto ex = co_await asio::this_coro::executor;
  auto permits = std::make_shared<async::Semaphore>(std::max<std::size_t>(pool_size, 1));
  std::optional<async::TaskGroup<Slot>> group;

  // Waits for every grouped call and files its outcome in its slot.
  auto drain = [&]() -> asio::awaitable<void> {
    if (!group) co_return;
    std::vector<async::JoinResult<Slot>> done = co_await group->join();
    group.reset();
    for (auto& r : done) {
      if (r.ok()) {
        Slot& s = r.value();
        slots[s.index] = std::move(s.outcome);
      }
    }
  };

  for (std::size_t i = 0; i < calls.size(); ++i) {
    std::shared_ptr<tools::Tool> tool = pipeline.registry.get(calls[i].name);
    const bool parallel = tool && tool->supports_parallel();
    if (parallel) {
      // Permits are taken here, in call order, so that the earliest calls
      // start first whatever the scheduling of the group's tasks.
      async::SemaphorePermit permit = co_await permits->acquire(1);
      if (!group) group.emplace(ex);
      group->spawn(run_grouped(i, calls[i], pipeline, context, std::move(permit)));
      continue;
    }
    co_await drain();
    slots[i] = co_await pipeline.run(calls[i], context);
  }
  co_await drain();

  std::vector<CallOutcome> out;
  out.reserve(calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (slots[i]) {
      out.push_back(std::move(*slots[i]));
    } else {
      // Only a task that died without an outcome leaves its slot empty.
      out.push_back(base::Fail(tools::ToolError::failed(calls[i].name, "tool call did not finish")));
    }
  }
  co_return out;
}

ToolResultData error_result(const std::string& call_id, const tools::ToolError& error) {
  json::Value canonical;
  if (error.kind == tools::ToolError::Kind::kTimedOut) {
    canonical = json::Object{{"error_code", json::Value("timeout")}};
  }
  return ToolResultData{call_id, std::move(canonical), error.display(), true};
}

asio::awaitable<std::vector<ToolResultData>> run_tool_phase(
    const std::vector<ToolCall>& calls, const tools::Pipeline& pipeline,
    const tools::ToolContext& context, std::size_t pool_size,
    const std::optional<CodeModeViews>& code_mode) {
  std::vector<std::optional<ToolResultData>> refused(calls.size());
  std::vector<ToolCall> runnable;
  runnable.reserve(calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const ToolCall& call = calls[i];
    if (code_mode && !code_mode->direct.get(call.name) && code_mode->full.get(call.name)) {
      const auto ident = code_mode->script_idents.find(call.name);
      const std::string& name = ident != code_mode->script_idents.end() ? ident->second : call.name;
      std::string text = call.name + " is only available inside exec in this session: call tools." +
                         name + "(...) from a script";
      refused[i] = ToolResultData{call.id, json::Value(), std::move(text), true};
      continue;
    }
    runnable.push_back(call);
  }
  std::vector<CallOutcome> outcomes = co_await run_tool_calls(runnable, pipeline, context, pool_size);

  std::vector<ToolResultData> results;
  results.reserve(calls.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (refused[i]) {
      results.push_back(std::move(*refused[i]));
      continue;
    }
    CallOutcome& o = outcomes[next++];
    if (o.ok()) {
      results.push_back(std::move(o.value()));
    } else {
      results.push_back(error_result(calls[i].id, o.error()));
    }
  }
  co_return results;
}

}  // namespace brelm::agent
