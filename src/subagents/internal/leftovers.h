// Closing what a dead process left open around a resumed session (see
// leftovers.cc). Not for use outside src/subagents.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string_view>

#include "subagents/internal/state.h"

namespace brelm::subagents::internal {

// The final text of a job that died with the process that ran it.
inline constexpr std::string_view kLeftoverJobText =
    "[interrupted \u2014 the process that ran this job ended before it finished; its output was "
    "not kept]";

// For the session of `log`, just made live again: each job it started
// whose end its log does not hold, and that the job registry does not run,
// gets job_finished "cancelled" in the log and is known to the registry as
// killed with kLeftoverJobText; each child session (from its catalog, and
// theirs in turn) that is not live has its open turn closed
// (actor::close_cut_turn) and its jobs treated alike, its log opened for
// that and given back.
boost::asio::awaitable<void> close_leftovers(std::shared_ptr<State> state, LogHandle log);

// Makes every resumed session of `registry` run close_leftovers, in a task
// of its own, for as long as `state` lives.
void install_resume_hook(const std::shared_ptr<State>& state, actor::ActorRegistry& registry);

}  // namespace brelm::subagents::internal
