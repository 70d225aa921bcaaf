// The event loop's part of each message, apart from the terminal: what
// happens before the reducer sees a message (a lost connection starts one
// reconnect task) and how the one effect the reducer returns is carried
// out, mostly by starting a task (tasks.h). Argument objects are sorted
// maps, so their keys go out in ascending order.
//
// Owned by the loop's task; not thread-safe.
#pragma once

#include "tui/msg.h"
#include "tui/state.h"
#include "tui/tasks.h"

namespace brelm::tui {

class EffectRunner {
 public:
  // `created`: where the sessions made by "/new" are noted (may be null).
  explicit EffectRunner(TaskEnv env, std::shared_ptr<std::vector<std::string>> created = nullptr)
      : env_(std::move(env)), created_(std::move(created)) {}

  // AppMsg::Disconnected while no reconnect task runs starts one (with the
  // state's session); AppMsg::Reconnected marks it ended. A session
  // created for the user is noted.
  void before_reduce(const AppMsg& msg, const AppState& state);

  // Carries out `effect`; true for Effect::Quit (leave the loop at once).
  // Effects that need a session do nothing without one.
  bool run(Effect effect, AppState& state);

  bool reconnecting() const { return reconnecting_; }
  const TaskEnv& env() const { return env_; }

 private:
  TaskEnv env_;
  std::shared_ptr<std::vector<std::string>> created_;
  bool reconnecting_ = false;
};

// "provider/model" split at the first "/" (the model keeps later ones);
// nothing when there is no "/".
std::optional<std::pair<std::string, std::string>> split_model(std::string_view text);

}  // namespace brelm::tui
