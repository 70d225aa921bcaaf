/*
 * Turns a tool call's JSON arguments into registry calls and the registry's answer into a JSON
 * object, which render later flattens to text. For job_output and job_kill the job id is parsed
 * before the session is looked at, so a malformed id fails with a ToolError, while an unknown job
 * and a call without a session both give {"found":false} marked as an error. job_output waits
 * first and reads afterwards, so it reports the state after the wait. The render methods work from
 * the output content and ignore the arguments.
 */
#include "tools/job_tools.h"

#include <algorithm>
#include <cctype>

#include "base/escape.h"
#include "base/utf8.h"
#include "tools/catalog.h"

namespace brelm::tools {

namespace {

using json::Object;
using json::Value;

constexpr std::uint64_t kDefaultWaitMs = 30'000;
constexpr std::uint64_t kMaxWaitMs = 600'000;
// Longer than the hyphenated form (36 characters) and the braced one (38), so a mistyped id of
// ordinary length is echoed whole.
constexpr std::size_t kShownIdBytes = 64;
constexpr std::string_view kDroppedNotice =
    "[some output was dropped from memory; only the retained tail is available]";

ToolOutput not_found() { return ToolOutput{Value(Object{{"found", Value(false)}}), true}; }

// The job id argument, or the failure the call ends with.
base::Result<JobId, ToolError> job_id_argument(std::string_view tool, const Value& arguments) {
  const Value* id = arguments.find("job_id");
  if (!id || !id->is_string()) return base::Fail(ToolError::failed(std::string(tool), "job_id is required"));
  auto parsed = base::parse_uuid(id->as_string());
  if (!parsed) {
    // Shown as given, up to a length no id has.
    std::string_view given = id->as_text();
    // Noted before given shrinks: afterwards its size could not tell a shortened id from one of
    // exactly 64 bytes. An id of 100 z's shows 64 of them, with the dots after the closing quote.
    const bool cut = given.size() > kShownIdBytes;
    if (cut) given = base::truncate_utf8(given, kShownIdBytes);
    return base::Fail(ToolError::failed(
        std::string(tool), "job_id " + base::quote_debug(given) + (cut ? "..." : "") +
                               " is no job id: use an id that job_list shows or a call returned"));
  }
  return *parsed;
}

// Strict about the type: the string "true" counts as no wait, and so does a missing member.
bool wants_wait(const Value& arguments) {
  const Value* wait = arguments.find("wait");
  return wait && wait->is_bool() && wait->as_bool();
}

// A negative, fractional or textual time-out is no u64 and gives the default instead of failing
// the call. 900000 is cut to 600000, and 0 stays 0. The cap is applied while the number is still
// unsigned, so a huge one cannot overflow the signed milliseconds.
std::chrono::milliseconds wait_time(const Value& arguments) {
  const Value* t = arguments.find("timeout_ms");
  if (!t || !t->is_u64()) return std::chrono::milliseconds(kDefaultWaitMs);
  return std::chrono::milliseconds(std::min(t->as_u64(), kMaxWaitMs));
}

// The member as text; empty when missing or not a string.
std::string_view text_of(const Value& object, std::string_view key) {
  const Value* v = object.find(key);
  return v && v->is_string() ? v->as_text() : std::string_view();
}

// An empty text stays empty, so what follows does not begin with a blank line.
void end_line(std::string& text) {
  if (!text.empty() && text.back() != '\n') text.push_back('\n');
}

}  // namespace

ToolSpec JobListTool::spec() const { return catalog::job_list(); }

asio::awaitable<ToolResult> JobListTool::handle(const json::Value&, const ToolContext& context) {
  json::Array jobs;
  // The registry takes a null owner as "no filter" and would list the jobs of other sessions too,
  // so without a session it is not asked.
  if (std::optional<std::string> owner = context.session_text()) {
    for (const JobHandle& h : co_await registry_->list(std::move(owner))) {
      jobs.emplace_back(Object{{"id", Value(h.id.to_string())},
                               {"label", Value(h.label)},
                               {"kind", Value(job_kind_name(h.kind))},
                               {"status", Value(job_status_name(h.status))}});
    }
  }
  co_return ToolOutput{Value(Object{{"jobs", Value(std::move(jobs))}}), false};
}

std::string JobListTool::render(const json::Value&, const ToolOutput& output) const {
  const Value* jobs = output.content.find("jobs");
  if (!jobs || !jobs->is_array()) return output.content.dump();
  if (jobs->as_array().empty()) return "(no background jobs)";
  std::string out;
  for (const Value& job : jobs->as_array()) {
    // After the first job out holds at least the brackets, even if the id was empty, so this puts
    // newlines between jobs and none at the end.
    if (!out.empty()) out.push_back('\n');
    out.append(text_of(job, "id"));
    out.append(" [");
    out.append(text_of(job, "kind"));
    out.append("] ");
    out.append(text_of(job, "status"));
    out.append(" -- ");
    out.append(text_of(job, "label"));
  }
  return out;
}

ToolSpec JobOutputTool::spec() const { return catalog::job_output(); }

std::optional<Duration> JobOutputTool::execution_budget(const json::Value& arguments) const {
  // Built from the same capped time-out that handle passes to the registry, so the budget outlasts
  // the wait: 900000 gives 600 s + 10 s = 610 s.
  if (!arguments.is_object() || !wants_wait(arguments)) return std::nullopt;
  return wait_time(arguments) + std::chrono::seconds(10);
}

asio::awaitable<ToolResult> JobOutputTool::handle(const json::Value& arguments,
                                                  const ToolContext& context) {
  auto id = job_id_argument(name(), arguments);
  if (!id) co_return base::Fail(std::move(id).error());
  std::optional<std::string> owner = context.session_text();
  // A call outside any session sees no jobs.
  if (!owner) co_return not_found();
  if (wants_wait(arguments)) {
    // The snapshot tells whether the session can see the job; its text is discarded, as the read
    // below hands out just the unread part. A wait that times out still gives a snapshot, and the
    // call goes on to report Running.
    std::optional<JobSnapshot> waited = co_await registry_->wait(*id, wait_time(arguments), owner);
    if (!waited) co_return not_found();
  }
  std::optional<JobRead> read = co_await registry_->read(*id, owner);
  // Checked again because wait and read are separate registry calls, and the job may be removed in
  // between.
  if (!read) co_return not_found();
  std::string text = std::move(read->new_output);
  if (read->result) {
    end_line(text);
    text += *read->result;
  }
  // The notice also fills an otherwise empty text, so the placeholder belongs to the other branch.
  // A job that ended with an empty result and no unread output gets the placeholder too.
  if (read->output_dropped) {
    end_line(text);
    text += kDroppedNotice;
  } else if (text.empty()) {
    text = "(no new output)";
  }
  co_return ToolOutput{Value(Object{{"output", Value(std::move(text))},
                                    {"status", Value(job_status_name(read->status))}}),
                       false};
}

std::string JobOutputTool::render(const json::Value&, const ToolOutput& output) const {
  const Value* found = output.content.find("found");
  // A successful answer has no found member, so the test is for an explicit false, not for a
  // missing member.
  if (found && found->is_bool() && !found->as_bool()) return "job not found";
  std::string out(text_of(output.content, "output"));
  out += "\n[status: ";
  out += text_of(output.content, "status");
  out += "]";
  return out;
}

ToolSpec JobKillTool::spec() const { return catalog::job_kill(); }

asio::awaitable<ToolResult> JobKillTool::handle(const json::Value& arguments,
                                                const ToolContext& context) {
  auto id = job_id_argument(name(), arguments);
  if (!id) co_return base::Fail(std::move(id).error());
  std::optional<std::string> owner = context.session_text();
  if (!owner) co_return not_found();
  std::optional<JobHandle> handle = co_await registry_->kill(*id, std::move(owner));
  if (!handle) co_return not_found();
  // A job killed by an earlier call has this status as well, so a repeated kill gives the same
  // successful answer.
  if (handle->status == JobStatus::kKilled) {
    co_return ToolOutput{Value(Object{{"killed", Value(handle->id.to_string())}}), false};
  }
  std::string status(job_status_name(handle->status));
  // Lower case here, unlike in job_output: Done becomes "done". The unsigned char parameter
  // matters because tolower is undefined for negative values other than EOF.
  std::transform(status.begin(), status.end(), status.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  co_return ToolOutput{Value(Object{{"already_finished", Value(true)},
                                    {"found", Value(true)},
                                    {"status", Value(std::move(status))}}),
                       true};
}

std::string JobKillTool::render(const json::Value&, const ToolOutput& output) const {
  const Value& c = output.content;
  if (c.is_object()) {
    const Value* found = c.find("found");
    // The already-finished answer carries found true, so the value decides here, not the member's
    // presence.
    if (found && found->is_bool() && !found->as_bool()) return "job not found";
    const Value* finished = c.find("already_finished");
    const Value* status = c.find("status");
    if (finished && finished->is_bool() && finished->as_bool() && status && status->is_string()) {
      return "job already finished (status: " + status->as_string() + "); nothing to kill";
    }
    const Value* killed = c.find("killed");
    if (killed && killed->is_string()) return "Killed job " + killed->as_string();
  }
  return c.dump();
}

}  // namespace brelm::tools
