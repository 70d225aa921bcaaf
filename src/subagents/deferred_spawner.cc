#include "subagents/deferred_spawner.h"

#include <utility>

#include "protocol/message.h"

namespace brelm::subagents {

namespace {
tools::SpawnerResult<void> not_initialized() {
  return base::Fail(std::string(DeferredSpawner::kNotInitialized));
}
}  // namespace

void DeferredSpawner::set_machine(std::shared_ptr<tools::SubagentSpawner> spawner) {
  std::lock_guard lock(mu_);
  std::swap(inner_, spawner);
}

std::shared_ptr<tools::SubagentSpawner> DeferredSpawner::inner() const {
  std::lock_guard lock(mu_);
  return inner_;
}

bool DeferredSpawner::is_fresh() const {
  std::lock_guard lock(mu_);
  return inner_ ? inner_->is_fresh() : true;
}

bool DeferredSpawner::supports_structured_output() const {
  std::lock_guard lock(mu_);
  return inner_ ? inner_->supports_structured_output() : true;
}

asio::awaitable<tools::SpawnerResult<tools::SubagentOutcome>> DeferredSpawner::spawn(
    std::string prompt, std::optional<std::string> description, bool continuable,
    std::optional<std::string> parent) {
  auto spawner = inner();
  if (!spawner) co_return base::Fail(std::string(kNotInitialized));
  co_return co_await spawner->spawn(std::move(prompt), std::move(description), continuable,
                                    std::move(parent));
}

asio::awaitable<tools::SpawnerResult<tools::SubagentOutcome>> DeferredSpawner::fork(
    std::string prompt, std::optional<std::string> description, bool continuable,
    std::vector<protocol::Message> messages, std::optional<std::string> parent) {
  auto spawner = inner();
  if (!spawner) co_return base::Fail(std::string(kNotInitialized));
  co_return co_await spawner->fork(std::move(prompt), std::move(description), continuable,
                                   std::move(messages), std::move(parent));
}

asio::awaitable<tools::SpawnerResult<void>> DeferredSpawner::send_message(
    std::optional<std::string> caller, std::string agent_id, std::string message) {
  auto spawner = inner();
  if (!spawner) co_return not_initialized();
  co_return co_await spawner->send_message(std::move(caller), std::move(agent_id),
                                           std::move(message));
}

asio::awaitable<tools::SpawnerResult<void>> DeferredSpawner::interrupt(
    std::optional<std::string> caller, std::string agent_id) {
  auto spawner = inner();
  if (!spawner) co_return not_initialized();
  co_return co_await spawner->interrupt(std::move(caller), std::move(agent_id));
}

asio::awaitable<tools::SpawnerResult<std::vector<tools::AgentInfo>>> DeferredSpawner::list(
    tools::AgentListScope scope, std::optional<std::string> caller) {
  auto spawner = inner();
  if (!spawner) co_return base::Fail(std::string(kNotInitialized));
  co_return co_await spawner->list(scope, std::move(caller));
}

asio::awaitable<void> DeferredSpawner::cancel_children_of(std::string session_id) {
  auto spawner = inner();
  if (spawner) co_await spawner->cancel_children_of(std::move(session_id));
}

asio::awaitable<void> DeferredSpawner::cancel_foreground_children_of(std::string session_id) {
  auto spawner = inner();
  if (spawner) co_await spawner->cancel_foreground_children_of(std::move(session_id));
}

asio::awaitable<std::size_t> DeferredSpawner::interrupt_background_children_of(std::string session_id) {
  auto spawner = inner();
  if (!spawner) co_return 0;
  const std::size_t n = co_await spawner->interrupt_background_children_of(std::move(session_id));
  co_return n;
}

void DeferredSpawner::note_job(std::string_view agent_id, const base::Uuid& job) {
  if (auto spawner = inner()) spawner->note_job(agent_id, job);
}

asio::awaitable<tools::SpawnerResult<void>> DeferredSpawner::ensure_child_live(
    std::string parent, std::string agent_id) {
  auto spawner = inner();
  if (!spawner) co_return not_initialized();
  co_return co_await spawner->ensure_child_live(std::move(parent), std::move(agent_id));
}

asio::awaitable<tools::SpawnerResult<tools::SubagentOutcome>> DeferredSpawner::await_child(
    std::string agent_id) {
  auto spawner = inner();
  if (!spawner) co_return base::Fail(std::string(kNotInitialized));
  co_return co_await spawner->await_child(std::move(agent_id));
}

}  // namespace brelm::subagents
