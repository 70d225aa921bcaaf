#include "shell/shell_tool.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <mutex>

#include "async/oneshot.h"
#include "base/utf8.h"
#include "log/log.h"
#include "security/rule.h"
#include "security/tool_path.h"
#include "tools/catalog.h"
#include "tools/output_ring.h"

namespace brelm::shell {

namespace {

using json::Object;
using json::Value;
using protocol::SandboxMode;
using tools::ShellError;
using tools::ShellOutput;
using tools::ToolError;
using tools::ToolOutput;

constexpr std::string_view kTool = "bash";
constexpr std::string_view kTarget = "tools::shell_tool";
constexpr std::size_t kOutputBudget = 99'744;
constexpr std::size_t kStderrTail = 16'384;
constexpr std::string_view kStderrSeparator = "\n[stderr]\n";

ToolOutput denied(std::string_view code, std::string reason) {
  return ToolOutput{Value(Object{{"code", Value(code)}, {"denied", Value(true)}, {"reason", Value(std::move(reason))}}),
                    true};
}

std::optional<std::int64_t> integer_of(const Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_i64()) return v->as_i64();
  if (v->is_u64() && v->as_u64() <= std::uint64_t(INT64_MAX)) return static_cast<std::int64_t>(v->as_u64());
  return std::nullopt;
}

std::string text_member(const Value& v, std::string_view key) {
  const Value* m = v.find(key);
  return m && m->is_string() ? m->as_string() : std::string();
}

bool has_visible_text(std::string_view s) { return !base::trim_white_space(s).empty(); }

struct Arguments {
  std::string command;
  std::optional<std::string> workdir;
  std::uint64_t timeout_ms = kDefaultTimeoutMs;
  bool background = false;
};

base::Result<Arguments, ToolError> read_arguments(const Value& args) {
  Arguments a;
  const Value* command = args.find("command");
  if (!command || !command->is_string() || command->as_string().empty()) {
    return base::Fail(ToolError::failed(std::string(kTool), "command must be a non-empty string"));
  }
  a.command = command->as_string();
  if (const Value* w = args.find("workdir"); w && w->is_string()) {
    // Trimmed as every tool path is; the shell joins it onto the root.
    auto dir = security::tool_path(w->as_string(), std::nullopt);
    if (!dir) return base::Fail(ToolError::failed(std::string(kTool), "workdir " + dir.error()));
    a.workdir = std::string(dir->text);
  }
  if (const Value* t = args.find("timeout_ms")) {
    if (!t->is_u64() || t->as_u64() == 0) {
      return base::Fail(ToolError::failed(std::string(kTool),
                                          "invalid timeout_ms: expected a positive integer, got " + t->dump()));
    }
    a.timeout_ms = std::min(t->as_u64(), kMaxTimeoutMs);
  }
  const Value* b = args.find("run_in_background");
  a.background = b && b->is_bool() && b->as_bool();
  return a;
}

// Reports the job as killed when its body is dropped before the command
// finished (that is how the registry stops a job).
// The job id and whether the job was reported as started, shared by the
// registration and the job body.
struct Announcement {
  std::mutex mu;
  std::string job_id;
  bool announced = false;
  // A foreground call will hand the job's result to its caller: its end
  // needs no notice of its own. Cleared when the call gives up waiting (the
  // job moves to the background, or the call is dropped).
  bool collecting = false;
  // The body reported the end as collected by the foreground call.
  bool reported_collected = false;
};

struct KillGuard {
  std::optional<std::string> session;
  std::shared_ptr<tools::JobStatusSink> sink;
  std::shared_ptr<Announcement> announcement;
  bool completed = false;
  ~KillGuard() {
    if (completed || !sink || !session) return;
    std::string id;
    {
      std::lock_guard lock(announcement->mu);
      if (!announcement->announced) return;
      id = announcement->job_id;
    }
    if (id.empty()) return;
    sink->on_finished(*session, id, tools::JobStatus::kKilled, tools::JobText("(background command killed)"),
                      false);
  }
};

struct Go {
  std::string job_id;
  std::optional<tools::JobOutputTap> tap;
};

// What the job's command came to, for the call that waits on it (a plain
// value: a channel's payload must be default-constructible).
struct Outcome {
  std::optional<ShellOutput> output;
  std::optional<ShellError> error;
  // The job's final text: what the model reads of `output`.
  tools::JobText rendered;
};

tools::JobBody job_body(std::shared_ptr<tools::ShellBackend> shell, std::string command,
                        std::optional<std::string> cwd, tools::ShellPolicy policy,
                        async::OneshotReceiver<Go> go_rx, async::OneshotReceiver<bool> announced_rx,
                        async::OneshotSender<Outcome> result_tx,
                        std::weak_ptr<tools::JobRegistry> registry,
                        std::optional<std::string> session,
                        std::shared_ptr<tools::JobStatusSink> sink,
                        std::shared_ptr<Announcement> announcement) {
  KillGuard guard{session, sink, announcement};
  std::optional<Go> go = co_await go_rx.recv();
  if (!go) co_return base::Fail(std::string("job was never started"));
  tools::JobOutputSink tap(go->tap);
  const tools::ShellOutputSink stream = [tap](tools::ShellStream s, std::string chunk) {
    tap(s == tools::ShellStream::kStderr, chunk);
  };
  tools::ShellResult r = co_await shell->exec_streaming(std::move(command), std::move(cwd),
                                                        std::nullopt, std::move(policy), stream);
  guard.completed = true;
  bool failed = true;
  tools::JobText text;
  if (r) {
    text = render_settled_output(r->stdout_text, r->stderr_text, r->exit_code, r->stdout_truncated,
                                 r->stdout_bytes);
    failed = !(r->exit_code && *r->exit_code == 0);
  } else {
    text = r.error().display();
  }
  Outcome outcome;
  outcome.rendered = text;
  if (r) {
    outcome.output = std::move(*r);
  } else {
    outcome.error = std::move(r).error();
  }
  (void)result_tx.send(std::move(outcome));  // nobody waits for a background job
  const bool announced = (co_await announced_rx.recv()).value_or(false);
  if (announced && sink && session && !go->job_id.empty()) {
    bool waited = false;
    if (auto reg = registry.lock()) {
      if (auto id = base::parse_uuid(go->job_id)) waited = co_await reg->has_waiter(*id);
    }
    // A foreground call that has not begun its wait yet (a quick command)
    // still collects the result.
    {
      std::lock_guard lock(announcement->mu);
      if (announcement->collecting) {
        waited = true;
        announcement->reported_collected = true;
      }
    }
    sink->on_finished(*session, go->job_id, failed ? tools::JobStatus::kFailed : tools::JobStatus::kDone,
                      text, waited);
  }
  if (failed) co_return base::Fail(std::move(text));
  co_return text;
}

struct Registration {
  tools::JobId id;
  async::OneshotReceiver<Outcome> result;
  std::shared_ptr<Announcement> announcement;
};

// Ends a foreground call's claim on the job's result; true when the job
// had already reported its end as collected by that call.
bool stop_collecting(Announcement& announcement) {
  std::lock_guard lock(announcement.mu);
  announcement.collecting = false;
  return announcement.reported_collected;
}

asio::awaitable<base::Result<Registration, std::string>> spawn_shell_job(
    std::shared_ptr<tools::ShellBackend> shell, std::shared_ptr<tools::JobRegistry> jobs,
    const Arguments& a, const tools::ShellPolicy& policy, const tools::ToolContext& context,
    bool foreground) {
  auto [go_tx, go_rx] = async::oneshot_channel<Go>();
  auto [announced_tx, announced_rx] = async::oneshot_channel<bool>();
  auto [result_tx, result_rx] = async::oneshot_channel<Outcome>();
  auto announcement = std::make_shared<Announcement>();
  std::optional<std::string> session = context.session_text();
  auto spawned = co_await jobs->spawn(
      tools::JobKind::kBash, a.command, session,
      job_body(shell, a.command, a.workdir, policy, std::move(go_rx), std::move(announced_rx),
               std::move(result_tx), jobs, session, context.job_sink, announcement));
  if (!spawned) co_return base::Fail(std::move(spawned).error());
  const tools::JobId id = *spawned;
  const std::string id_text = id.to_string();
  std::optional<tools::JobOutputTap> tap = co_await jobs->output_tap(id);
  (void)go_tx.send(Go{id_text, std::move(tap)});
  if (context.job_sink && session) context.job_sink->on_started(*session, id_text, kTool, a.command);
  {
    std::lock_guard lock(announcement->mu);
    announcement->job_id = id_text;
    announcement->announced = true;
    announcement->collecting = foreground;
  }
  (void)announced_tx.send(true);
  co_return Registration{id, std::move(result_rx), announcement};
}

// Kills the foreground job when the waiting call is dropped (a cancelled
// turn, an expired budget): the command must not live on unseen.
struct ForegroundJobGuard {
  std::shared_ptr<tools::JobRegistry> jobs;  // armed while set
  tools::JobId id;
  std::optional<std::string> session;
  asio::any_io_executor executor;
  std::shared_ptr<Announcement> announcement;
  ~ForegroundJobGuard() {
    if (!jobs) return;
    stop_collecting(*announcement);
    asio::co_spawn(executor,
                   [](std::shared_ptr<tools::JobRegistry> jobs, tools::JobId id,
                      std::optional<std::string> session) -> asio::awaitable<void> {
                     co_await jobs->kill(id, std::move(session));
                   }(std::move(jobs), id, std::move(session)),
                   asio::detached);
  }
};

}  // namespace

std::optional<tools::Duration> execution_budget(const json::Value& arguments) {
  const Value* b = arguments.find("run_in_background");
  if (b && b->is_bool() && b->as_bool()) return std::nullopt;
  std::uint64_t ms = kDefaultTimeoutMs;
  if (const Value* t = arguments.find("timeout_ms"); t && t->is_u64() && t->as_u64() > 0) {
    ms = std::min(t->as_u64(), kMaxTimeoutMs);
  }
  return std::chrono::milliseconds(ms + 30'000);
}

tools::ShellPolicy resolve_policy(const tools::ShellBackend& shell, const json::Value& arguments,
                                  const tools::ToolContext& context) {
  tools::ShellPolicy policy;
  const SandboxMode base = context.security ? context.security->sandbox_mode() : shell.sandbox_mode();
  policy.mode = base;
  // Only a call the session's policy judged may widen its mode: without
  // one, nothing checked (or asked about) the request.
  if (context.security) {
    if (const Value* p = arguments.find("sandbox_permissions"); p && p->is_string()) {
      if (p->as_string() == "danger-full-access") {
        policy.mode = SandboxMode::kDangerFullAccess;
      } else if (p->as_string() == "workspace-write" && base == SandboxMode::kReadOnly) {
        policy.mode = SandboxMode::kWorkspaceWrite;
      }
    }
    policy.read_grants = context.security->read_grants();
    policy.can_escalate = context.security->can_escalate();
  }
  if (context.cwd) policy.workspace_root = std::filesystem::path(*context.cwd);
  return policy;
}

ToolOutput denial_marker(std::string_view denial, SandboxMode mode, bool can_escalate, ShellError::Refused refused) {
  const std::string first = refused == ShellError::Refused::kFileAccess
                                ? security::sandbox_denial_line(mode)
                                : security::sandbox_socket_denial_line(refused == ShellError::Refused::kUnixSocket);
  return denied("sandbox_denied", security::sandbox_denial_after(first, "command", can_escalate) + "\n" + std::string(denial));
}

ToolOutput foreground_outcome(ShellOutput o) {
  Value exit = o.exit_code ? Value(static_cast<std::int64_t>(*o.exit_code)) : Value(nullptr);
  const bool is_error = !(o.exit_code && *o.exit_code == 0);
  // A cut output says how much the command printed.
  const bool cut = o.stdout_bytes > o.stdout_text.size();
  // Built from moved pairs: a braced list would copy the outputs.
  std::vector<Object::value_type> pairs;
  pairs.reserve(5);
  pairs.emplace_back("exit_code", std::move(exit));
  pairs.emplace_back("stderr", Value(std::move(o.stderr_text)));
  pairs.emplace_back("stdout", Value(std::move(o.stdout_text)));
  if (cut) pairs.emplace_back("stdout_bytes", Value(o.stdout_bytes));
  pairs.emplace_back("truncated", Value(o.stdout_truncated));
  return ToolOutput{Value(Object::from_pairs(std::move(pairs))), is_error};
}

std::string render_settled_output(std::string_view out, std::string_view err,
                                  std::optional<std::int64_t> exit_code, bool truncated,
                                  std::optional<std::uint64_t> printed) {
  const std::uint64_t total = std::max<std::uint64_t>(out.size(), printed.value_or(0));
  auto cut_line = [total](std::size_t shown) {
    return "\n[... stdout cut: " + std::to_string(shown) + " of " + std::to_string(total) + " bytes shown ...]";
  };
  std::string text;
  if (err.empty()) {
    if (out.size() <= kOutputBudget) {
      text = out;
    } else {
      std::size_t c = base::floor_char_boundary(out, kOutputBudget);
      text = std::string(out.substr(0, c)) + cut_line(c);
      truncated = true;
    }
  } else if (out.size() + kStderrSeparator.size() + err.size() <= kOutputBudget) {
    text = std::string(out) + std::string(kStderrSeparator) + std::string(err);
  } else {
    std::string e(err);
    if (err.size() > kStderrTail) {
      std::size_t k = err.size() - kStderrTail;
      while (k < err.size() && !base::is_char_boundary(err, k)) ++k;
      e = "[... " + std::to_string(k) + " earlier stderr bytes cut ...]\n" + std::string(err.substr(k));
    }
    const std::size_t used = e.size() + kStderrSeparator.size();
    const std::size_t room = used >= kOutputBudget ? 0 : kOutputBudget - used;
    if (out.size() <= room) {
      text = out;
    } else {
      std::size_t c = base::floor_char_boundary(out, room);
      text = std::string(out.substr(0, c)) + cut_line(c);
      truncated = true;
    }
    text += kStderrSeparator;
    text += e;
  }
  if (exit_code) text += "\n[exit code: " + std::to_string(*exit_code) + "]";
  if (truncated) text += "\n[output truncated]";
  // The text is kept for the rest of the session: the appends above leave
  // up to twice its size allocated.
  text.shrink_to_fit();
  return text;
}

std::string render_output(const ToolOutput& output) {
  const Value& v = output.content;
  if (!v.is_object()) return v.dump();
  auto flag = [&](std::string_view key) {
    const Value* m = v.find(key);
    return m && m->is_bool() && m->as_bool();
  };
  if (output.is_error && flag("denied")) return text_member(v, "reason");
  if (const Value* out = v.find("stdout"); out && out->is_string()) {
    const Value* printed = v.find("stdout_bytes");
    return render_settled_output(out->as_text(), text_member(v, "stderr"), integer_of(v.find("exit_code")),
                                 flag("truncated"),
                                 printed && printed->is_u64() ? std::optional(printed->as_u64()) : std::nullopt);
  }
  if (flag("killed")) return text_member(v, "output") + "\n[job killed]";
  if (flag("promoted")) {
    const Value* t = v.find("timeout_ms");
    std::uint64_t ms = t && t->is_u64() ? t->as_u64() : 0;
    return text_member(v, "output") + "\n[still running after " + std::to_string(ms) +
           "ms; moved to background job " + text_member(v, "job_id") + "]";
  }
  if (const Value* id = v.find("job_id"); id && id->is_string()) {
    return "Background job started: " + id->as_string();
  }
  return v.dump();
}

tools::ToolSpec BashTool::spec() const { return tools::catalog::bash(); }

bool BashTool::code_mode_resolves(const ToolOutput& output) const {
  return !output.is_error || integer_of(output.content.find("exit_code")).has_value();
}

asio::awaitable<tools::ToolResult> BashTool::direct_run(std::string command, std::optional<std::string> cwd,
                                                        std::uint64_t timeout_ms, tools::ShellPolicy policy) {
  const SandboxMode mode = policy.mode;
  const bool can_escalate = policy.can_escalate;
  auto r = co_await shell_->exec_with_mode(std::move(command), std::move(cwd), timeout_ms, std::move(policy));
  if (r) co_return foreground_outcome(std::move(*r));
  if (r.error().kind == ShellError::Kind::kDenied) {
    co_return denial_marker(r.error().message, mode, can_escalate, r.error().refused);
  }
  co_return base::Fail(ToolError::failed(std::string(kTool), r.error().display()));
}

asio::awaitable<tools::ToolResult> BashTool::handle(const json::Value& arguments,
                                                    const tools::ToolContext& context) {
  auto args = read_arguments(arguments);
  if (!args) co_return base::Fail(std::move(args).error());
  tools::ShellPolicy policy = resolve_policy(*shell_, arguments, context);
  const std::optional<std::string> session = context.session_text();

  if (args->background) {
    if (!jobs_) {
      co_return denied("job_unavailable", "background bash requires a JobRegistry -- not wired in this composition");
    }
    auto reg = co_await spawn_shell_job(shell_, jobs_, *args, policy, context, false);
    if (!reg) co_return denied("job_unavailable", reg.error());
    co_return ToolOutput{Value(Object{{"background", Value(true)}, {"job_id", Value(reg->id.to_string())}}), false};
  }
  if (context.source.is_code_cell() || !jobs_) {
    co_return co_await direct_run(args->command, args->workdir, args->timeout_ms, std::move(policy));
  }

  auto reg = co_await spawn_shell_job(shell_, jobs_, *args, policy, context, true);
  if (!reg) {
    BRELM_WARN(kTarget, std::string(kTool) +
                            ": job registration refused, running in the foreground with the timeout "
                            "kill instead: " + reg.error());
    co_return co_await direct_run(args->command, args->workdir, args->timeout_ms, std::move(policy));
  }
  const std::string id_text = reg->id.to_string();
  // (No co_await inside the braces: g++ 12 destroys such temporaries twice.)
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  ForegroundJobGuard guard{jobs_, reg->id, session, executor, reg->announcement};
  std::optional<tools::JobSnapshot> waited =
      co_await jobs_->wait(reg->id, std::chrono::milliseconds(args->timeout_ms), session);
  guard.jobs.reset();
  if (!waited) {
    // The registry no longer knows the job it just took: running the
    // command a second time could repeat its effects.
    co_return base::Fail(ToolError::failed(std::string(kTool),
                                           "background job " + id_text + " disappeared before its result was collected"));
  }
  // Read what the job wrote so far: this call hands it to the model, so a
  // later job_output must not replay it (nor the result of a settled job).
  std::optional<tools::JobRead> read = co_await jobs_->read(reg->id, session);
  // A job that ended as the wait ran out was told as collected here:
  // hand over its result rather than leave it to a notice that never comes.
  const bool ended_collected =
      waited->status == tools::JobStatus::kRunning && stop_collecting(*reg->announcement);
  if (waited->status != tools::JobStatus::kRunning || ended_collected) {
    std::optional<Outcome> outcome = co_await reg->result.recv();
    if (!outcome) {
      co_return ToolOutput{Value(Object{{"job_id", Value(id_text)}, {"killed", Value(true)},
                                        {"output", Value(waited->text)}}),
                           true};
    }
    if (outcome->output) {
      // The model reads the job's final text itself, held once for both.
      ToolOutput settled = foreground_outcome(std::move(*outcome->output));
      settled.rendered = std::move(outcome->rendered);
      co_return settled;
    }
    const ShellError& e = outcome->error.value();
    if (e.kind == ShellError::Kind::kDenied) {
      co_return denial_marker(e.message, policy.mode, policy.can_escalate, e.refused);
    }
    co_return base::Fail(ToolError::failed(std::string(kTool), e.display()));
  }
  std::string output = "(no output)";
  if (read && has_visible_text(read->new_output)) {
    output = read->new_output;
  } else if (has_visible_text(waited->text)) {
    output = waited->text;
  }
  co_return ToolOutput{Value(Object{{"job_id", Value(id_text)},
                                    {"output", Value(std::move(output))},
                                    {"promoted", Value(true)},
                                    {"timeout_ms", Value(args->timeout_ms)}}),
                       false};
}

}  // namespace brelm::shell
