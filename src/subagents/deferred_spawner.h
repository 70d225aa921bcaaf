// DeferredSpawner: the spawner the subagent tools hold before the real one
// exists. The tools are registered before the turn machine is built, and
// the in-process spawner needs the turn machine; the service graph hands
// the tools this front, empty, and installs the in-process spawner into it
// with set_machine() once it is built.
//
// Until then the flag queries answer true, the cancels and note_job do
// nothing, and every other operation fails with "subagent spawner not yet
// initialized". Afterwards every operation is forwarded unchanged. The
// operations are lazy: what counts is the spawner installed when the
// operation is first awaited, which it then keeps to its end.
//
// Thread-safe: any operation may run concurrently with set_machine(); the
// lock is held only to read or replace the installed spawner (and for the
// two short flag queries), never while a forwarded operation runs.
#pragma once

#include <memory>
#include <mutex>

#include "tools/agent_services.h"

namespace brelm::subagents {

namespace asio = boost::asio;

class DeferredSpawner final : public tools::SubagentSpawner {
 public:
  static constexpr std::string_view kNotInitialized = "subagent spawner not yet initialized";

  // Installs `spawner`; a previous one stays with the operations that hold
  // it already. Null takes the installed one out again (operations begun
  // afterwards fail as before the first install): the in-process spawner
  // holds the turn machine, which holds this front, so the graph's owner
  // does that when it ends.
  void set_machine(std::shared_ptr<tools::SubagentSpawner> spawner);

  bool is_fresh() const override;
  bool supports_structured_output() const override;
  asio::awaitable<tools::SpawnerResult<tools::SubagentOutcome>> spawn(
      std::string prompt, std::optional<std::string> description, bool continuable,
      std::optional<std::string> parent) override;
  asio::awaitable<tools::SpawnerResult<tools::SubagentOutcome>> fork(
      std::string prompt, std::optional<std::string> description, bool continuable,
      std::vector<protocol::Message> messages, std::optional<std::string> parent) override;
  asio::awaitable<tools::SpawnerResult<void>> send_message(std::optional<std::string> caller,
                                                           std::string agent_id,
                                                           std::string message) override;
  asio::awaitable<tools::SpawnerResult<void>> interrupt(std::optional<std::string> caller,
                                                        std::string agent_id) override;
  asio::awaitable<tools::SpawnerResult<std::vector<tools::AgentInfo>>> list(
      tools::AgentListScope scope, std::optional<std::string> caller) override;
  asio::awaitable<void> cancel_children_of(std::string session_id) override;
  asio::awaitable<void> cancel_foreground_children_of(std::string session_id) override;
  asio::awaitable<std::size_t> interrupt_background_children_of(std::string session_id) override;
  void note_job(std::string_view agent_id, const base::Uuid& job) override;
  asio::awaitable<tools::SpawnerResult<void>> ensure_child_live(std::string parent,
                                                                std::string agent_id) override;
  asio::awaitable<tools::SpawnerResult<tools::SubagentOutcome>> await_child(
      std::string agent_id) override;

 private:
  std::shared_ptr<tools::SubagentSpawner> inner() const;

  mutable std::mutex mu_;
  std::shared_ptr<tools::SubagentSpawner> inner_;  // guarded by mu_
};

}  // namespace brelm::subagents
