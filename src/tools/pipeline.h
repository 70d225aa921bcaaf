// The tool-call pipeline: the one routine every tool call passes, whether
// the model issued it or a code cell did. It finds the tool, enforces the
// code-cell restriction, asks the security policy, obtains the user's
// approval (and a wider sandbox mode when the call asks for one), lets the
// guards veto the call, runs the tool under its time budget, renders the
// result and lets the post-hooks amend it.
//
// Every refusal is an ordinary tool result with `is_error` set, the reason
// as `rendered` and a machine-readable code in `canonical`; only an unknown
// tool, a failure of the security service, a tool failure and a time-out
// come back as a ToolError. Nothing of the tool runs before the policy, the
// approval and the guards have passed. Dropping an unfinished run drops the
// tool's work and withdraws a pending approval request.
//
// Thread-safety: many runs of one pipeline may proceed at once; guards and
// hooks are shared by them and must be safe for that.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/timer.h"
#include "base/result.h"
#include "protocol/message.h"
#include "protocol/web.h"
#include "security/security.h"
#include "tools/registry.h"
#include "tools/tool.h"

namespace brelm::tools {

namespace asio = boost::asio;

using protocol::ToolResultData;
using ToolCall = protocol::message::ToolCall;

// Vetoes calls before they run (the read-before-write guard). Allow and
// Ask both let the call go on: a guard cannot ask the user.
class Guard {
 public:
  virtual ~Guard() = default;
  // `call` and `context` stay alive until the awaitable has completed.
  virtual asio::awaitable<security::CheckResult> check(const ToolCall& call,
                                                       const ToolContext& context) = 0;
};

// Amends the result of a call that reached its tool.
class PostHook {
 public:
  virtual ~PostHook() = default;
  virtual asio::awaitable<void> run(const ToolCall& call, ToolResultData& result,
                                    const ToolContext& context) = 0;
};

// A view over its parts: the registry handle and the shared guards, hooks
// and policy are kept alive by it, the rest is copied. Build one per turn
// (or per code-mode turn) and call `run` for each call.
struct Pipeline {
  std::vector<std::shared_ptr<Guard>> guards;
  std::vector<std::shared_ptr<PostHook>> hooks;
  std::optional<Duration> budget;  // the default time a call may take
  ToolRegistry registry;
  std::shared_ptr<const security::Security> security;  // null: every call allowed
  // Where call deadlines are measured and awaited.
  std::shared_ptr<async::Timer> timer = async::real_timer();

  // The result of the call, or why it yielded none.
  asio::awaitable<base::Result<ToolResultData, ToolError>> run(const ToolCall& call,
                                                              const ToolContext& context) const;
};

// Owned copies of a pipeline's parts, kept by the code-mode turn for the
// calls its cells make.
struct OwnedPipeline {
  std::vector<std::shared_ptr<Guard>> guards;
  std::vector<std::shared_ptr<PostHook>> hooks;
  std::optional<Duration> budget;
  ToolRegistry registry;
  std::shared_ptr<const security::Security> security;
  std::shared_ptr<async::Timer> timer = async::real_timer();
};

// A pipeline over the owned parts, with `replacement` in place of the owned
// policy when given.
Pipeline pipeline_with(const OwnedPipeline& owned,
                       std::shared_ptr<const security::Security> replacement = nullptr);

// The lower-cased code in front of a message: the text before the first ":"
// when it is 3 to 40 bytes of an upper-case ASCII letter followed by
// upper-case letters, digits and "_"; otherwise nullopt.
std::optional<std::string> reason_code(std::string_view message);
// reason_code, or "security_forbidden".
std::string forbidden_code(std::string_view message);
// A refusal: rendered = reason; canonical {code, denied: true, reason}.
ToolResultData denial_result(const ToolCall& call, std::string reason, std::string code);
// An approval that ended without the user's decision.
ToolResultData cancelled_result(const ToolCall& call, std::string_view message);
// The error unchanged when it is already kFailed; otherwise kFailed with
// `tool` and the error's display text.
ToolError execution_error(std::string_view tool, ToolError error);

}  // namespace brelm::tools
