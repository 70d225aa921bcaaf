// Helpers for turn tests and benchmarks (test-only; defined in
// test_support.cc, library brelm_agent_test_support): a turn machine over
// the scripted provider, an in-memory session log, probe tools, and
// one-line summaries of records and events.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/machine.h"
#include "agent/test_probe.h"
#include "async/runtime.h"
#include "config/config.h"
#include "persistence/session_log.h"
#include "tests/support/scripted_provider.h"
#include "turn_runner/inbox.h"

namespace brelm::agent::test {

namespace asio = boost::asio;
using testing::ScriptedProvider;
using testing::ScriptedReply;
using testing::WireApi;

std::string uuid_text(const base::Uuid& id);

// One line per record: the kind, turn/step where it has them, and the
// details a test tells records apart by.
std::string describe(const persistence::LogEntry& e);

// One line per record of `log`, without session renames.
std::vector<std::string> describe_all(const persistence::SessionLogStore& log);

// One line per event, with turn/step where it has them.
std::string describe(const protocol::event::Event& e);

// A log that refuses chosen appends ("disk full") and forwards everything
// else to another log: messages that `refuse` picks, and records of other
// kinds that `refuse_record` picks.
class RefusingLog final : public persistence::SessionLogStore {
 public:
  using Refuse = std::function<bool(const protocol::Message&)>;
  using RefuseRecord = std::function<bool(const persistence::LogEntryType&)>;
  RefusingLog(std::shared_ptr<persistence::SessionLogStore> inner, Refuse refuse,
              RefuseRecord refuse_record = nullptr);
  ~RefusingLog() override;

  base::Uuid session_id() const override;
  asio::awaitable<persistence::LogResult<uint64_t>> append(persistence::LogEntryType kind) override;
  persistence::LogResult<uint64_t> append_best_effort(persistence::LogEntryType kind) override;
  asio::awaitable<persistence::LogResult<uint64_t>> start_turn() override;
  asio::awaitable<persistence::LogResult<uint64_t>> start_step() override;
  asio::awaitable<persistence::LogResult<uint64_t>> append_message(protocol::Message m) override;
  asio::awaitable<persistence::LogResult<uint64_t>> end_turn(std::string reason) override;
  asio::awaitable<persistence::LogResult<uint64_t>> end_step() override;
  asio::awaitable<persistence::LogResult<uint64_t>> end_step_completing(
      bool completing, std::optional<std::string> finish) override;
  uint64_t current_turn() const override;
  uint64_t current_step() const override;
  std::optional<uint64_t> seed_boundary_seq() const override;
  std::vector<persistence::LogEntry> entries() const override;
  void read_entries(const std::function<void(const std::vector<persistence::LogEntry>&)>& visit)
      const override;
  size_t len() const override;
  bool is_empty() const override;
  persistence::EntryPage entries_paginated(std::optional<uint64_t> cursor,
                                           persistence::PageDirection d,
                                           uint32_t limit) const override;
  asio::awaitable<persistence::LogResult<std::shared_ptr<persistence::SessionLogStore>>> fork(
      std::optional<uint64_t> up_to) override;
  std::optional<std::string> title() const override;
  std::pair<std::optional<config::SandboxMode>, std::optional<config::ApprovalPolicy>>
  effective_security() const override;
  std::optional<bool> effective_plan_mode() const override;
  std::vector<std::string> read_grants() const override;
  std::optional<config::ToolMode> effective_tool_mode() const override;
  int64_t created_at() const override;
  void rebase_file_refs(const persistence::FileRefMap& map) override;
  asio::awaitable<persistence::LogResult<std::pair<uint64_t, uint64_t>>> prune_tool_results(
      std::vector<session_log::PruneRecord> prunes) override;

 private:
  std::shared_ptr<persistence::SessionLogStore> inner_;
  Refuse refuse_;
  RefuseRecord refuse_record_;
};

// A turn machine over one scripted provider route ("route-a", model "m",
// and "deepseek-m" whose answers pass the tool-call markup healer) and an
// in-memory session log.
class TurnHarness {
 public:
  explicit TurnHarness(WireApi api = WireApi::kChatCompletions, uint32_t context_window = 0);
  ~TurnHarness();

  static bool is_title_request(std::string_view body);
  // The bodies of the turns' own requests, in order.
  std::vector<std::string> step_bodies() const;

  std::shared_ptr<Probe> probe;

  void add_probe(std::string name, bool parallel);

  TurnMachine& machine();

  // Runs one turn of `text` (a human message) and returns its events.
  std::vector<protocol::event::Event> run(std::string text);
  std::vector<protocol::event::Event> run_messages(std::vector<protocol::Message> messages);

  static std::vector<std::string> describe_events(const std::vector<protocol::event::Event>& events,
                                                  bool skip_deltas = true);

  // Records of the current turn only (from its turn_start on).
  std::vector<std::string> records() const;

  async::Runtime rt;  // two workers
  ScriptedProvider provider;
  std::shared_ptr<routes::LlmRegistry> registry;
  tools::ToolRegistry tools;
  ToolServices services;
  std::shared_ptr<prompt::CompactionEngine> compaction;
  std::shared_ptr<persistence::SessionLog> log;
  config::Config config;
  std::optional<protocol::ModelSelection> model_selection;
  // The machine's default model: "route-a" / "m".
  std::shared_ptr<routes::default_model::DefaultModelCell> default_model =
      std::make_shared<routes::default_model::DefaultModelCell>(
          protocol::ModelSelection{"route-a", "m", std::nullopt});
  turn_runner::Inbox inbox;
  // When set, turns write here (the records still end in `log`).
  std::shared_ptr<persistence::SessionLogStore> log_override;

 private:
  std::optional<routes::RegistrationHandle> handle_;
  std::vector<tools::Disposer> disposers_;
  std::unique_ptr<TurnMachine> machine_;
};

}  // namespace brelm::agent::test
