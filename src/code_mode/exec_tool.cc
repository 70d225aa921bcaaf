/*
 * Builds what a turn's scripts share and runs each exec call as one cell. CodeModeTurn::create
 * makes the pipeline, manifest and description from the script tools. ExecTool::handle checks the
 * arguments and sets the limits; with a job registry the cell then runs in cell_job while handle
 * waits out the yield time, and otherwise, or when the registry refuses, handle drives it inline.
 * Both ways end in map_cell_outcome. On the job path, one channel starts the cell and another
 * brings back its value, while a few shared flags settle who reports its end.
 */
#include "code_mode/exec_tool.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <set>

#include "async/oneshot.h"
#include "async/sync.h"
#include "async/task.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "code_mode/result.h"
#include "code_mode/sdk.h"
#include "log/log.h"
#include "tools/job_registry.h"

namespace brelm::code_mode {

namespace {

using namespace std::chrono_literals;
using code_protocol::CellErrorKind;

constexpr std::string_view kTarget = "tools::code_mode::exec_tool";
constexpr std::string_view kCodeRequired = "`code` (a non-empty string) is required";
// These two bounds are written out again as numbers in exec_parameters, so a change here has to be
// made there as well.
constexpr uint64_t kMinOutputTokens = 100;
constexpr uint64_t kMaxOutputTokens = 50000;
constexpr std::size_t kLabelChars = 60;
constexpr std::size_t kRejectionChars = 200;
// Longest sleep before the exec call looks at active time and open approvals again.
constexpr Duration kWaitSlice = 50ms;

// The first non-empty line of the code, trimmed, at most 60 characters.
std::string cell_label(std::string_view code) {
  std::size_t start = 0;
  // With <=, the empty line after a last line feed is looked at too: substr at the very end is
  // still valid, and the next start lies past the end and stops the loop.
  while (start <= code.size()) {
    std::size_t end = code.find('\n', start);
    if (end == std::string_view::npos) end = code.size();
    const std::string_view line = base::trim_white_space(code.substr(start, end - start));
    if (!line.empty()) {
      std::size_t cut = 0;
      // Steps over whole characters, so the cut does not fall inside a UTF-8 sequence.
      for (std::size_t n = 0; n < kLabelChars && cut < line.size(); ++n) {
        cut += base::utf8_decode_at(line, cut).length;
      }
      return std::string(line.substr(0, cut));
    }
    start = end + 1;
  }
  // Reached when no line has any text; handle has turned such code away before it asks for a
  // label.
  return {};
}

// The first `max` characters of `text`, "..." appended when it was longer.
std::string first_chars(std::string_view text, std::size_t max) {
  std::size_t cut = 0;
  std::size_t n = 0;
  // Counts characters, not bytes. A text of exactly `max` characters ends with cut at its size and
  // gets no dots; with 250 characters and a max of 200, the first 200 are kept and "..." follows.
  for (; n < max && cut < text.size(); ++n) cut += base::utf8_decode_at(text, cut).length;
  std::string out(text.substr(0, cut));
  if (cut < text.size()) out += "...";
  return out;
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  // Tests by division, as the product itself could already have wrapped; a zero `a` is handled
  // first so that nothing is divided by it.
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
  return a * b;
}

// A shared, lock-protected job id.
struct JobIdSlot {
  std::mutex mu;
  std::optional<std::string> id;
  // Returns a copy, so the caller can use the id without holding the lock while the other side may
  // still write it.
  std::optional<std::string> get() {
    std::lock_guard lock(mu);
    return id;
  }
};

// Reports the job killed when the job's work is dropped before it ended
// (job_kill, a session's jobs killed, shutdown), once the job had been
// announced.
struct CellKillGuard {
  std::optional<std::string> session_id;
  std::shared_ptr<JobIdSlot> job_id_slot;
  // Set by handle once the start has been reported and the slot filled. A drop before that stays
  // silent, so no end is reported for a job whose start was not.
  std::shared_ptr<std::atomic<bool>> registered;
  std::shared_ptr<tools::JobStatusSink> status_sink;
  // Set by cell_job as soon as the cell has run, since it then reports the end itself.
  bool disarmed = false;

  ~CellKillGuard() {
    if (disarmed || !registered->load() || !status_sink || !session_id) return;
    std::optional<std::string> id = job_id_slot->get();
    if (!id || id->empty()) return;
    status_sink->on_finished(*session_id, *id, tools::JobStatus::kKilled,
                             tools::JobText("(code cell killed)"), false);
  }
};

// Kills the job when the exec call is dropped while it still waits for it
// (a cancelled turn). The kill runs as a task of its own on the call's
// executor.
struct ExecJobGuard {
  asio::any_io_executor executor;
  std::shared_ptr<tools::JobRegistry> registry;  // null: disarmed
  tools::JobId job_id;
  std::optional<std::string> session_id;

  ~ExecJobGuard() {
    if (!registry) return;
    // A destructor cannot wait, so the kill becomes a task that owns the registry pointer and the
    // ids.
    async::spawn(executor, kill(std::move(registry), job_id, std::move(session_id)));
  }
  void disarm() { registry.reset(); }

  // Static and with its arguments by value: it runs after the guard is gone and must not touch the
  // guard's members.
  static asio::awaitable<void> kill(std::shared_ptr<tools::JobRegistry> registry, tools::JobId id,
                                    std::optional<std::string> session) {
    (void)co_await registry->kill(id, std::move(session));
  }
};

// A cell's canonical result with its error flag.
using CellValue = std::pair<json::Value, bool>;

// What the exec call hands to the job that carries its cell.
struct JobStart {
  std::string job_id;
  std::optional<tools::JobOutputTap> tap;
};

// Holds its parts by value or shared pointer, because the job can go on after the exec call that
// built it has returned.
struct CellJob {
  DriveRequest drive;
  uint32_t max_output_tokens = 0;
  uint32_t wall_secs = 0;
  std::optional<std::string> session_id;
  std::shared_ptr<tools::JobRegistry> registry;
  std::shared_ptr<tools::JobStatusSink> status_sink;
  std::shared_ptr<JobIdSlot> job_id_slot;
  std::shared_ptr<std::atomic<bool>> registered;
  // Set while the exec call waits for the job: its end needs no notice.
  std::shared_ptr<std::atomic<bool>> collecting;
};

// The work of a cell that runs as a background job: started by the exec
// call once the job is announced, it runs the cell under the wall-clock
// limit only, hands its result to the exec call (when that still waits)
// and reports the job's end.
tools::JobBody cell_job(CellJob job, async::OneshotReceiver<JobStart> start_rx,
                        async::OneshotSender<CellValue> result_tx) {
  // Made before the first wait, so that a kill is covered from there on, even while the job still
  // waits for its start.
  CellKillGuard guard{job.session_id, job.job_id_slot, job.registered, job.status_sink};
  // The job may begin to run before handle knows its id. Waiting here keeps the cell from starting
  // until the id, the tap and the start notice are in place.
  std::optional<JobStart> start = co_await start_rx.recv();
  // The exec call went away before it sent the start. `registered` is still false then, so the
  // guard reports nothing.
  if (!start) co_return base::Fail(std::string("the script was never started"));
  // Copied now, because the request that leads to the cell is moved into drive_cell below.
  const std::string cell_id = job.drive.cell->cell_id();
  job.drive.tap = std::move(start->tap);
  base::Result<DriverOutcome, code_protocol::RunCellError> run = co_await drive_cell(std::move(job.drive));
  // The end is reported below as done or failed; an armed guard would report the same job as
  // killed on top of that.
  guard.disarmed = true;
  auto [value, is_error] = map_cell_outcome(run, cell_id, job.max_output_tokens, job.wall_secs);
  // Rendered before the value is moved into the channel.
  tools::JobText text = render(value);
  (void)result_tx.send(CellValue{std::move(value), is_error});
  if (job.status_sink && job.session_id && !start->job_id.empty()) {
    // The exec call's own wait is looked at first, and the registry is asked for another waiter
    // only when that wait is over. An id that does not parse as a UUID leaves `waited` as false.
    bool waited = job.collecting->load();
    if (!waited) {
      if (auto id = base::parse_uuid(start->job_id)) {
        const bool waiter = co_await job.registry->has_waiter(*id);
        waited = waiter;
      }
    }
    job.status_sink->on_finished(*job.session_id, start->job_id,
                                 is_error ? tools::JobStatus::kFailed : tools::JobStatus::kDone,
                                 text, waited);
  }
  // The job fails with the same text the sink was given, so both tell the same story.
  if (is_error) co_return base::Fail(std::move(text));
  co_return text;
}

// The schema of the exec tool's arguments.
json::Value exec_parameters() {
  using json::Object;
  using json::Value;
  // The minimum and maximum inform the model but are not relied on: handle brings a
  // max_output_tokens outside them into range instead of refusing the call.
  return Value(Object{
      {"type", Value("object")},
      {"properties",
       Value(Object{
           {"code", Value(Object{{"type", Value("string")},
                                 {"description",
                                  Value("JavaScript: the body of an async function. `return` the "
                                        "result.")}})},
           {"yield_time_ms",
            Value(Object{{"type", Value("integer")},
                         {"minimum", Value(0)},
                         {"description",
                          Value("Wait this long (ms of active time) before the script continues "
                                "as a background job.")}})},
           {"max_output_tokens",
            Value(Object{{"type", Value("integer")},
                         {"minimum", Value(100)},
                         {"maximum", Value(50000)},
                         {"description", Value("Cap on the tokens of output returned to you.")}})}})},
      {"required", Value(json::Array{Value("code")})}});
}

}  // namespace

// ---- the turn's context -----------------------------------------------------------------

std::string exec_description(uint32_t max_output_tokens, uint64_t yield_time_ms,
                             std::string_view sdk_text) {
  // A test compares the whole description byte for byte with a golden file, so a change to this
  // text needs that file rewritten too.
  std::string out =
      "Run JavaScript that orchestrates tool calls. Only what you `return` or pass to `text()` "
      "reaches your context; intermediate tool results stay inside the script.\n"
      "\n"
      "Rules:\n"
      "- Write plain JavaScript, NOT TypeScript, and do not wrap the code in a markdown code "
      "fence. The code is the body of an async function: use `await` at top level and `return` "
      "the result.\n"
      "- Globals: `tools` (async functions, one per tool, listed below), `text(value)` (emit "
      "output without returning), `ToolError` (thrown by failed tool calls).\n"
      "- Every `tools.*` call returns a Promise: `await` all of them. Promises left pending when "
      "the script ends are cancelled with a warning. Use `Promise.all` to run independent calls "
      "in parallel.\n"
      "- Handle failures with try/catch: `try { await tools.x({}) } catch (e) { if (e instanceof "
      "ToolError && e.kind === \"denied\") { ... } }`. A shell command that exits non-zero is data "
      "(`exit_code`), not an exception.\n"
      "- Tool arguments must be plain JSON (no Date, Map, or undefined values); integers above "
      "2^53 lose precision.\n"
      "- There is no filesystem, network, console, timers, `import`, or `eval` in the script; use "
      "the tools instead.\n";
  // The numbers are filled in from the settings and constants in force, so the rules the model
  // reads match the defaults that handle applies.
  out += "- Output is truncated at " + std::to_string(max_output_tokens) +
         " tokens by default (`max_output_tokens` raises or lowers it); `return` a compact "
         "summary rather than raw dumps.\n";
  out += "- A cell running longer than " + std::to_string(yield_time_ms) +
         " ms (`yield_time_ms`) continues as a background job; poll it with `job_output` or stop "
         "it with `job_kill`. A background cell cannot ask for approvals: tools that need one are "
         "denied at once (`approval_unavailable`).\n";
  out += "- At most " + std::to_string(kMaxPendingCalls) +
         " tool calls may be pending at once in one cell; beyond that they fail with "
         "`limit_exceeded`. With `Promise.all`, work in small batches.\n";
  out +=
      "\n"
      "```ts\n"
      "declare class ToolError extends Error {\n"
      "readonly kind: \"tool_error\" | \"denied\" | \"timeout\" | \"cancelled\" | "
      "\"limit_exceeded\";\n"
      "readonly tool: string;\n"
      "readonly result?: unknown;\n"
      "}\n"
      "declare function text(value: unknown): void;\n"
      "declare const tools: {\n";
  // Must consist of members of the `tools` declaration: the brace and the code fence opened above
  // are closed right after it.
  out += sdk_text;
  out += "};\n```\n";
  return out;
}

std::shared_ptr<async::Semaphore> new_parallel_pool(std::size_t size) {
  // At least one permit, since with none each nested call would wait for its turn without end.
  return std::make_shared<async::Semaphore>(std::max<std::size_t>(size, 1));
}

// Fails only when build_sdk does. Manifest and description are settled here, so the cells of a
// turn all see the same set of tools.
base::Result<std::shared_ptr<const CodeModeTurn>, code_protocol::ManifestError> CodeModeTurn::create(
    const tools::ToolRegistry& registry, CodeModeSettings settings) {
  std::vector<std::shared_ptr<tools::Tool>> script = registry.script_tools(settings.config.tools);
  // Collected from the same tools as the SDK, so the pipeline's registry and the manifest are
  // built from one list.
  std::set<std::string, std::less<>> names;
  std::vector<SdkTool> sdk_tools;
  sdk_tools.reserve(script.size());
  for (const std::shared_ptr<tools::Tool>& tool : script) {
    names.emplace(tool->name());
    tools::ToolSpec spec = tool->spec();
    const bool is_mcp = tool->name().size() >= 5 && tool->name().starts_with("mcp__");
    sdk_tools.push_back(SdkTool{std::move(spec.name), std::move(spec.description),
                                tool->code_mode_returns(), std::move(spec.parameters), is_mcp});
  }
  base::Result<Sdk, code_protocol::ManifestError> sdk = build_sdk(sdk_tools, kSdkBudget);
  if (!sdk) return base::Fail(std::move(sdk).error());

  auto turn = std::make_shared<CodeModeTurn>();
  // The timer is copied here, not moved, because the turn takes it for itself further down.
  turn->pipeline = tools::OwnedPipeline{std::move(settings.guards), std::move(settings.post_hooks),
                                        settings.call_budget, registry.scoped(names),
                                        std::move(settings.security), settings.timer};
  // Reads settings.config and so comes before the move on the next statement.
  turn->description = exec_description(settings.config.max_output_tokens,
                                       settings.config.yield_time_ms, sdk->text);
  turn->config = std::move(settings.config);
  turn->session_tag = std::move(settings.session_tag);
  turn->manifest = std::move(sdk->manifest);
  turn->runtime = std::move(settings.runtime);
  // Without a pool from the settings the turn gets one with a single permit, so its nested calls
  // run one at a time.
  turn->parallel_pool = settings.parallel_pool ? std::move(settings.parallel_pool) : new_parallel_pool(1);
  turn->observer = std::move(settings.observer);
  turn->max_value_bytes = settings.max_value_bytes;
  turn->max_output_bytes = settings.max_output_bytes;
  turn->timer = std::move(settings.timer);
  return std::shared_ptr<const CodeModeTurn>(std::move(turn));
}

// ---- the outcome of a run ----------------------------------------------------------------

std::pair<json::Value, bool> map_cell_outcome(
    const base::Result<DriverOutcome, code_protocol::RunCellError>& run, std::string_view cell_id,
    uint32_t max_output_tokens, uint32_t wall_secs) {
  // The cell did not start, so there is no output, step or warning to pass on, only the reason. An
  // invalid request is kept apart from a runtime that could not be used.
  if (!run) {
    const code_protocol::RunCellError& e = run.error();
    if (e.kind == code_protocol::RunCellError::Kind::kInvalid) {
      return failed_cell_result(std::string(cell_id), "invalid_request",
                                "invalid execute request: " + e.message, max_output_tokens);
    }
    return failed_cell_result(std::string(cell_id), "runtime_unavailable",
                              "code runtime unavailable: " + e.message, max_output_tokens);
  }
  const DriverOutcome& o = *run;
  CellResult result;
  result.cell_id = std::string(cell_id);
  result.output = o.output;
  const code_protocol::CellDone& done = o.done;
  // The blocks from here on run in the order in which the warnings are listed, and a test holds
  // them to it.
  if (done.dangling_calls > 0) {
    result.warnings.push_back(std::to_string(done.dangling_calls) +
                              " tool call(s) were still pending when the script ended and were "
                              "cancelled (missing await?)");
  }
  if (done.unhandled_rejections.count > 0) {
    std::string w = std::to_string(done.unhandled_rejections.count) +
                    " promise rejection(s) were never handled";
    // The quoted text is marked as the script's because the model reads it next to the system's
    // own words. A rejection without a message gives the count alone.
    if (done.unhandled_rejections.first_message) {
      w += "; first one (text from the script, not from the system): \"" +
           first_chars(*done.unhandled_rejections.first_message, kRejectionChars) + "\"";
    }
    result.warnings.push_back(std::move(w));
  }
  // Either the driver dropped chunks or the done says that output was cut. Both together still
  // give one warning.
  if (o.output_truncated || done.output_truncated) {
    result.warnings.emplace_back("script output exceeded the output limit and was truncated");
  }
  if (o.calls_over_limit > 0) {
    result.warnings.push_back(std::to_string(o.calls_over_limit) +
                              " tool call(s) were rejected with limit_exceeded (nested call "
                              "limit); they did not run");
  }
  if (o.results_too_large > 0) {
    result.warnings.push_back(std::to_string(o.results_too_large) +
                              " tool result(s) were too large for the script and were rejected "
                              "with limit_exceeded");
  }
  if (o.approvals_refused > 0) {
    result.warnings.push_back(std::to_string(o.approvals_refused) +
                              " tool call(s) needed an approval but the cell had been promoted to "
                              "a background job, so they were denied with approval_unavailable; "
                              "run those steps directly or re-run in the foreground");
  }

  bool is_error = false;
  // The termination is not looked at here: a cell that still returned a value after it was told to
  // stop counts as completed.
  if (const auto* ok = std::get_if<code_protocol::DoneOk>(&done.outcome.value)) {
    result.status = CellStatus::kCompleted;
    // The runtime let the value through as at most 64 levels deep: it
    // always makes a tree.
    if (auto value = ok->value.to_value()) result.value = std::move(*value);
  } else {
    const auto& err = std::get<code_protocol::DoneErr>(done.outcome.value);
    result.status = CellStatus::kFailed;
    // Listed for failures only, where the reader has to know which calls already had their
    // effects.
    result.steps = o.steps;
    CellError error{std::string(code_protocol::cell_error_kind_name(err.kind)), err.message, err.stack};
    // The host knows only that the cell was terminated, while the driver knows why. Kind and
    // message are therefore replaced, and the stack is kept since it shows where the script was.
    if (o.termination == Termination::kWallClock) {
      error.kind = "timeout";
      error.message = "the script exceeded the wall-clock limit of " + std::to_string(wall_secs) +
                      " s and was terminated";
    } else if (o.termination == Termination::kYieldNoCapacity) {
      error.kind = "timeout";
      error.message =
          "timed out, no background capacity: the script did not finish within yield_time_ms "
          "and no background job slot was free";
    }
    result.error = std::move(error);
    is_error = true;
  }
  return {build_canonical(std::move(result), max_output_tokens), is_error};
}

// ---- the tool ----------------------------------------------------------------------------

ExecTool::ExecTool(std::shared_ptr<const CodeModeTurn> turn, std::shared_ptr<tools::JobRegistry> jobs)
    : turn_(std::move(turn)), jobs_(std::move(jobs)) {}

tools::ToolSpec ExecTool::spec() const {
  return tools::ToolSpec{"exec", turn_->description, exec_parameters()};
}

std::string ExecTool::render(const json::Value&, const tools::ToolOutput& output) const {
  return code_mode::render(output.content);
}

// Returns a ToolError only for a missing or blank `code`. Later failures come back as a canonical
// result with the error flag set, so the model still gets the cell id and the kind of error.
asio::awaitable<tools::ToolResult> ExecTool::handle(const json::Value& arguments,
                                                    const tools::ToolContext& context) {
  const CodeModeTurn& turn = *turn_;
  const config::CodeModeConfig& config = turn.config;

  // Arguments.
  const json::Value* code_arg = arguments.find("code");
  const std::string* code = code_arg ? code_arg->if_string() : nullptr;
  if (!code || base::trim_white_space(*code).empty()) {
    co_return base::Fail(tools::ToolError::failed("exec", std::string(kCodeRequired)));
  }
  // Widened before multiplying: in 32 bits, a limit above 4,294,967 s would wrap round.
  const uint64_t wall_ms = uint64_t{config.limits.wall_secs} * 1000;
  uint64_t yield_ms = config.yield_time_ms;
  // A value that is not an unsigned integer, such as -5 or a string, is ignored and the configured
  // time stays.
  if (const json::Value* y = arguments.find("yield_time_ms"); y && y->is_u64()) yield_ms = y->as_u64();
  // With a wall-clock limit of 30 s, a yield time of 60,000 ms becomes 30,000. Zero is allowed and
  // means no wait in the foreground.
  yield_ms = std::min(yield_ms, wall_ms);
  uint32_t max_tokens = config.max_output_tokens;
  if (const json::Value* t = arguments.find("max_output_tokens"); t && t->is_u64()) {
    // A request for 20 tokens gives 100 and one for 80,000 gives 50,000. Clamping comes before the
    // cast, so a large value is not cut down to its low 32 bits.
    max_tokens = static_cast<uint32_t>(std::clamp(t->as_u64(), kMinOutputTokens, kMaxOutputTokens));
  }

  // Nested calls build their ids on this one, so a call without an id, or with an empty one, gets
  // a fresh UUID.
  const std::string cell_id = context.call_id && !context.call_id->empty()
                                  ? *context.call_id
                                  : base::Uuid::new_v4().to_string();
  const std::string label = cell_label(*code);

  // Has to come before the request is built, because the limits below are held to the ceilings the
  // host reports.
  base::Result<code_protocol::HostDescription, std::string> host = co_await turn.runtime->ensure_started();
  if (!host) {
    auto [value, is_error] = failed_cell_result(
        cell_id, "runtime_unavailable", "code runtime unavailable: " + host.error(), max_tokens);
    co_return tools::ToolOutput{std::move(value), is_error};
  }
  const code_protocol::Limits& ceilings = host->caps.ceilings;
  // The configured units are turned into bytes and milliseconds, so a heap_mb of 64 becomes
  // 67,108,864 and a cpu_secs of 5 becomes 5000. A product too large for 64 bits stays at the
  // maximum.
  code_protocol::CellRequest request{
      cell_id, turn.session_tag, *code, turn.manifest,
      code_protocol::Limits{saturating_mul(config.limits.heap_mb, 1048576),
                            saturating_mul(config.limits.cpu_secs, 1000),
                            std::min(turn.max_value_bytes, ceilings.max_value_bytes),
                            std::min(turn.max_output_bytes, ceilings.max_output_bytes)}};
  // The cell's clock reads the turn's timer (which the alias keeps alive).
  std::shared_ptr<const base::Clock> clock(turn.timer, &turn.timer->clock());
  std::shared_ptr<CellShared> cell = CellShared::create(cell_id, label, std::move(clock));
  const std::optional<std::string> session = context.session_text();
  const Duration yield = std::chrono::milliseconds(yield_ms);
  const Duration wall = std::chrono::milliseconds(wall_ms);

  // Filled in as the job path needs it, under the wall-clock limit alone; the inline path at the
  // end changes the limit and the flag.
  DriveRequest drive{context, cell, turn_, std::move(request), wall, false, std::nullopt};

  if (jobs_) {
    auto [start_tx, start_rx] = async::oneshot_channel<JobStart>();
    auto [result_tx, result_rx] = async::oneshot_channel<CellValue>();
    auto slot = std::make_shared<JobIdSlot>();
    auto registered = std::make_shared<std::atomic<bool>>(false);
    // Starts as true, since the exec call waits for the job from the beginning.
    auto collecting = std::make_shared<std::atomic<bool>>(true);
    // Takes a copy of `drive`, because the inline path still needs the original when the registry
    // refuses the job.
    CellJob job{drive, max_tokens, config.limits.wall_secs, session, jobs_, context.job_sink,
                slot, registered, collecting};
    const std::string job_label = "code: " + label;
    base::Result<tools::JobId, std::string> spawned =
        co_await jobs_->spawn(tools::JobKind::kCodeCell, job_label, session,
                              cell_job(std::move(job), std::move(start_rx), std::move(result_tx)));
    if (!spawned) {
      // Not an error for the caller: control leaves the block and the cell runs inline below.
      BRELM_WARN(kTarget, "exec: job registration refused, running inline under the yield deadline: " +
                              spawned.error(),
                 {{"message", spawned.error()}});
    } else {
      const tools::JobId job_id = *spawned;
      const std::string job_text = job_id.to_string();
      const asio::any_io_executor executor = co_await asio::this_coro::executor;
      // From here until disarm, dropping the exec call kills the job, which nobody would otherwise
      // be waiting for.
      ExecJobGuard guard{executor, jobs_, job_id, session};
      cell->set_job_id(job_text);
      // Fetched before the start is sent, so the tap gets the cell's output from the first chunk.
      std::optional<tools::JobOutputTap> tap = co_await jobs_->output_tap(job_id);
      // Reported before the cell may start, so the sink hears of the start ahead of any end.
      if (context.job_sink && session) {
        context.job_sink->on_started(*session, job_text, "code_cell", job_label);
      }
      {
        // The slot is filled before `registered` is set, so a guard that sees the flag also finds
        // the id.
        std::lock_guard lock(slot->mu);
        slot->id = job_text;
      }
      registered->store(true);
      (void)start_tx.send(JobStart{job_text, std::move(tap)});

      // The yield wait, in active time: an open approval holds it.
      std::optional<tools::JobSnapshot> last;
      std::string seen;  // the latest non-empty output of a running answer
      bool ended = false;
      for (;;) {
        const Duration active = cell->clock()->active_elapsed();
        const Duration remaining = yield > active ? yield - active : Duration::zero();
        // The wait ends only when the time is used up and no approval is open: a cell in the
        // background cannot ask for one, so moving it there now would spoil the question.
        if (remaining == Duration::zero() && cell->clock()->waiters() == 0) {
          // One last look without waiting, which catches a job that ended since the previous
          // slice.
          std::optional<tools::JobSnapshot> now = co_await jobs_->wait(job_id, Duration::zero(), session);
          if (now) {
            ended = now->status != tools::JobStatus::kRunning;
            last = std::move(now);
          }
          break;
        }
        // With 120 ms left the slices are 50, 50 and 20 ms. With nothing left but an approval
        // still open, it stays at 50.
        const Duration slice =
            remaining > Duration::zero() && remaining <= kWaitSlice ? remaining : kWaitSlice;
        std::optional<tools::JobSnapshot> now = co_await jobs_->wait(job_id, slice, session);
        // The registry gives no snapshot, so the job counts as ended, and the result channel below
        // decides whether it left a value.
        if (!now) {
          ended = true;
          break;
        }
        if (!now->text.empty() && now->status == tools::JobStatus::kRunning) seen = now->text;
        ended = now->status != tools::JobStatus::kRunning;
        last = std::move(now);
        if (ended) break;
      }
      // The wait is over, and a dropped exec call must no longer take the job with it.
      guard.disarm();
      // A job that ends after this asks the registry whether someone else waits for it.
      collecting->store(false);
      if (!ended) cell->promoted.store(true);
      std::optional<tools::JobRead> read = co_await jobs_->read(job_id, session);

      if (ended) {
        // cell_job sends the value before it finishes, so a job that ran to its end has left one
        // here. If the job was dropped, its sender went with it and the channel comes back empty.
        std::optional<CellValue> value = co_await result_rx.recv();
        if (value) co_return tools::ToolOutput{std::move(value->first), value->second};
        // The job's work was dropped before it gave a result: killed.
        std::string output = last && !last->text.empty() ? last->text : seen;
        // The last choice, after the text of the final snapshot and the latest output seen while
        // the job was running.
        if (output.empty() && read) output = read->new_output;
        auto [killed, is_error] =
            failed_cell_result(cell_id, "killed", "the script was killed", max_tokens);
        if (!output.empty()) killed.as_object().insert_or_assign("output", json::Value(std::move(output)));
        co_return tools::ToolOutput{std::move(killed), is_error};
      }

      CellResult promoted;
      promoted.status = CellStatus::kPromoted;
      // Output the registry counts as new comes first; the last snapshot of the wait stands in
      // when there is none.
      if (read && !read->new_output.empty()) {
        promoted.output = std::move(read->new_output);
      } else if (last) {
        promoted.output = std::move(last->text);
      }
      promoted.warnings.push_back("Script still running after " + std::to_string(yield_ms) +
                                  "ms; continuing as background job " + job_text +
                                  ". Use job_output / job_kill.");
      promoted.job_id = job_text;
      promoted.cell_id = cell_id;
      // Moving to the background is not a failure, so the error flag stays off.
      co_return tools::ToolOutput{build_canonical(std::move(promoted), max_tokens), false};
    }
  }

  // Inline: the cell runs under the earlier of the yield deadline and the
  // wall-clock limit; past the yield deadline there is no job to go on as.
  drive.limit = std::min(yield, wall);
  // A yield time of 10,000 ms under a wall limit of 1800 s stops the cell after 10 s and blames
  // the missing background slot. When both are equal the flag stays false and the stop is reported
  // as the wall-clock limit.
  drive.yield_deadline = yield < wall;
  base::Result<DriverOutcome, code_protocol::RunCellError> run = co_await drive_cell(std::move(drive));
  auto [value, is_error] = map_cell_outcome(run, cell_id, max_tokens, config.limits.wall_secs);
  co_return tools::ToolOutput{std::move(value), is_error};
}

}  // namespace brelm::code_mode
