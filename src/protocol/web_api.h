// Records the server exchanges with its clients about sessions: the summary
// shown in session lists, with the session's background jobs, and the
// enumerations they carry. Clients read them without the session log; the
// log's records use the same enumerations from here.
//
// Written with their keys in declared order, optional members only when
// present; read with keys in any order, unknown keys skipped.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "protocol/settings.h"
#include "protocol/text.h"
#include "serde/describe.h"

namespace brelm::protocol {

// How a session came to be: a subagent of another session, a fork, or new.
enum class SessionOrigin : uint8_t { kSubagent, kFork, kFresh };

// The status of a background job as a session records it. The job registry
// keeps a status of its own; its server sink maps one to the other.
enum class SessionJobStatus : uint8_t { kQueued, kRunning, kCompleted, kFailed, kCancelled };

// One background job of a session.
struct SessionJob {
  std::string job_id;
  std::string session_id;  // the session that owns the job
  SessionJobStatus status = SessionJobStatus::kQueued;
  std::optional<std::string> label;
  std::optional<std::string> kind;
  friend bool operator==(const SessionJob&, const SessionJob&) = default;
};

// One session in a session list. Time stamps are in the unit of the
// server's summary store.
struct SessionSummary {
  std::string session_id;
  std::optional<std::string> title;
  int64_t created_at = 0;
  std::optional<int64_t> updated_at;
  uint64_t seq = 0;
  std::optional<std::string> agent_preset;
  bool running = false;
  bool blank = false;
  std::optional<std::string> parent_session_id;
  std::optional<std::string> cwd;
  std::optional<SandboxMode> sandbox_mode;
  std::optional<ApprovalPolicy> approval_policy;
  std::optional<std::string> client_kind;
  std::optional<SessionOrigin> origin;
  bool continuable = false;  // written only when true
  bool plan_mode = false;    // written only when true
  std::optional<std::string> last_turn_end;
  std::vector<SessionJob> jobs;  // written only when not empty
  friend bool operator==(const SessionSummary&, const SessionSummary&) = default;
};

}  // namespace brelm::protocol

namespace brelm::serde {

template <>
struct Describe<protocol::SessionOrigin> {
  static constexpr EnumOpts enumeration{.name = "SessionOrigin"};
  static constexpr std::array variants = {Variant{"subagent"}, Variant{"fork"},
                                          Variant{"fresh"}};
};

template <>
struct Describe<protocol::SessionJobStatus> {
  static constexpr EnumOpts enumeration{.name = "SessionJobStatus"};
  static constexpr std::array variants = {Variant{"queued"}, Variant{"running"},
                                          Variant{"completed"}, Variant{"failed"},
                                          Variant{"cancelled"}};
};

template <>
struct Describe<protocol::SessionJob> {
  using T = protocol::SessionJob;
  static constexpr RecordOpts record{.name = "SessionJob"};
  static constexpr auto fields = std::tuple{
      protocol::text_field("job_id", &T::job_id),
      protocol::text_field("session_id", &T::session_id),
      field("status", &T::status),
      protocol::text_field("label", &T::label),
      protocol::text_field("kind", &T::kind),
  };
};

template <>
struct Describe<protocol::SessionSummary> {
  using T = protocol::SessionSummary;
  static constexpr RecordOpts record{.name = "SessionSummary"};
  static constexpr auto fields = std::tuple{
      protocol::text_field("session_id", &T::session_id),
      protocol::text_field("title", &T::title),
      field("created_at", &T::created_at),
      field("updated_at", &T::updated_at),
      field("seq", &T::seq),
      protocol::text_field("agent_preset", &T::agent_preset),
      field("running", &T::running),
      field("blank", &T::blank),
      protocol::text_field("parent_session_id", &T::parent_session_id),
      protocol::text_field("cwd", &T::cwd),
      field("sandbox_mode", &T::sandbox_mode),
      field("approval_policy", &T::approval_policy),
      protocol::text_field("client_kind", &T::client_kind),
      field("origin", &T::origin),
      field("continuable", &T::continuable).defaulted().write_if_true(),
      field("plan_mode", &T::plan_mode).defaulted().write_if_true(),
      protocol::text_field("last_turn_end", &T::last_turn_end),
      field("jobs", &T::jobs).defaulted().write_if_non_empty(),
  };
};

}  // namespace brelm::serde
