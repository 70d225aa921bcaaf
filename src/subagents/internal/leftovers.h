// Closing what a dead process left open around a resumed session (see
// leftovers.cc). Not for use outside src/subagents.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string_view>

#include "subagents/internal/state.h"

namespace brelm::subagents::internal {

// The final text of a job that died with the process that ran it, when
// nothing of its output was kept.
inline constexpr std::string_view kLeftoverJobText =
    "[interrupted \u2014 the process that ran this job ended before it finished; its output was "
    "not kept]";
// The same when that process kept its output on disk: a line feed and the
// output so far follow.
inline constexpr std::string_view kLeftoverJobWithOutputText =
    "[interrupted \u2014 the process that ran this job ended before it finished; its output until "
    "then follows]";

// The final text of a job whose end the log holds and whose final text
// was not kept (an older build's, or swept from disk).
inline constexpr std::string_view kEndedJobNotKeptText = "[this job's output was not kept]";

// For the session of `log`, just made live again: each job it started
// (the latest kMaxKeptJobs) that the job registry does not know is known
// to it again, ended as the log says with the final text its process kept
// (tools::JobRegistry::ended_output). A job whose end the log does not
// hold gets job_finished "cancelled" in the log and is known as killed with
// kLeftoverJobText, or kLeftoverJobWithOutputText and the output the dead
// process kept (kept as its end once the log holds that end); each child
// session (from its catalog, and
// theirs in turn) that is not live has its open turn closed
// (actor::close_cut_turn) and its jobs treated alike, its log opened for
// that and given back.
boost::asio::awaitable<void> close_leftovers(std::shared_ptr<State> state, LogHandle log);

// Makes every resumed session of `registry` run close_leftovers, in a task
// of its own, for as long as `state` lives.
void install_resume_hook(const std::shared_ptr<State>& state, actor::ActorRegistry& registry);

}  // namespace brelm::subagents::internal
