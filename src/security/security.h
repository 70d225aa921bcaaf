// Security: the policy every tool call passes before it runs. The tool-call
// pipeline asks `check` with the tool's name and arguments and runs the
// tool, asks the user, or refuses according to the decision; after the user
// approved a call that asks for a wider sandbox mode it asks
// `check_under_mode` with that mode.
//
// One policy object is built per turn from the session's modes and shared,
// read-only, by the concurrent calls of that turn: every operation may run
// concurrently. The arguments passed by reference must stay alive until the
// returned awaitable has completed (callers co_await at once).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/value.h"
#include "protocol/settings.h"

namespace brelm::security {

namespace asio = boost::asio;

using protocol::SandboxMode;

class FileJudge;  // file_judge.h

// What the policy decides about one call.
struct SecurityDecision {
  enum class Kind : std::uint8_t {
    kAllow,  // run the tool now
    kAsk,    // the user must approve the call first
    kDeny,   // do not run; `message` is what the model is told
  };
  Kind kind = Kind::kAllow;
  // The refusal text of kDeny (one line, or the two sandbox marker lines);
  // may begin with an upper-case code and a colon ("INVALID_ARGUMENTS: ...").
  // Empty for the other kinds.
  std::string message;
  // Of kAsk: what the call reaches that only the user changes, for the
  // approval dialog to say ("~/.ssh/config is in a credential place, which
  // only the user changes"); empty when it reaches no such place.
  std::string kept_place;

  static SecurityDecision allow() { return {Kind::kAllow, {}, {}}; }
  static SecurityDecision ask(std::string kept_place = {}) { return {Kind::kAsk, {}, std::move(kept_place)}; }
  static SecurityDecision deny(std::string message) { return {Kind::kDeny, std::move(message), {}}; }

  bool is_allow() const { return kind == Kind::kAllow; }
  bool is_ask() const { return kind == Kind::kAsk; }
  bool is_deny() const { return kind == Kind::kDeny; }
  friend bool operator==(const SecurityDecision&, const SecurityDecision&) = default;
};

// The policy could not decide at all (as opposed to deciding to refuse).
struct SecurityError {
  enum class Kind : std::uint8_t { kSandboxUnavailable, kDenied, kEscalationRejected };
  Kind kind = Kind::kSandboxUnavailable;
  std::string message;  // the detail of kDenied and kEscalationRejected

  static SecurityError sandbox_unavailable() { return {Kind::kSandboxUnavailable, {}}; }
  static SecurityError denied(std::string m) { return {Kind::kDenied, std::move(m)}; }
  static SecurityError escalation_rejected(std::string m) {
    return {Kind::kEscalationRejected, std::move(m)};
  }

  // "sandbox unavailable -- refusing to run unconfined", "denied: <message>"
  // or "escalation rejected: <message>".
  std::string display() const;
  friend bool operator==(const SecurityError&, const SecurityError&) = default;
};

using CheckResult = base::Result<SecurityDecision, SecurityError>;

class Security {
 public:
  virtual ~Security() = default;

  // Judges a call of `tool` with `arguments` (normally a JSON object) under
  // the session's own mode.
  virtual asio::awaitable<CheckResult> check(std::string_view tool,
                                             const json::Value& arguments) const = 0;
  // Judges the call as if the session ran under `mode`: the re-check of a
  // call whose wider mode the user has just approved.
  virtual asio::awaitable<CheckResult> check_under_mode(std::string_view tool,
                                                        const json::Value& arguments,
                                                        SandboxMode mode) const = 0;
  // The session's sandbox mode.
  virtual SandboxMode sandbox_mode() const = 0;
  // Single files the session may read although they lie in a protected
  // location; a fresh copy.
  virtual std::vector<std::filesystem::path> read_grants() const = 0;
  // Locations tools must not read (physical paths, a fresh copy). Directory
  // walks of the search tools neither enter nor list them, even inside the
  // workspace. None unless a policy names some.
  virtual std::vector<std::filesystem::path> deny_read_roots() const { return {}; }
  // Whether a call may ask for a wider sandbox mode: not when nobody can
  // approve it (the never approval policy), so a denial must not offer it.
  virtual bool can_escalate() const { return true; }
  // The judge of the files a call opens, once the policy let it run: under
  // `mode` (the session's, or the wider one the user approved) and
  // `approved` when the user approved the call. Null: nothing is judged.
  virtual std::shared_ptr<const FileJudge> file_judge(SandboxMode /*mode*/, bool /*approved*/) const {
    return nullptr;
  }
};

// The mode a `sandbox_permissions` argument asks for: "workspace-write" or
// "danger-full-access"; nullopt for every other text ("read-only"
// included: a request can only widen).
std::optional<SandboxMode> parse_permissions(std::string_view text);

// "read-only", "workspace-write" or "danger-full-access".
std::string_view mode_name(SandboxMode mode);

}  // namespace brelm::security
