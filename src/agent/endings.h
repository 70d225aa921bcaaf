// The coded endings of a turn that cannot go on. Each ending writes the
// same records and events in the same order (error event, step_error,
// turn_end, turn-ended), so clients and later readers see why the turn
// stopped; this header holds what differs between them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "llm/error.h"
#include "protocol/session.h"

namespace brelm::agent {

enum class Ending : uint8_t {
  kNoProvider,     // "llm/no-provider"
  kStepCap,        // "turn/step-cap"
  kStreamError,    // "llm/stream-error"
  kContentFilter,  // "llm/content-filter"
  kFinishError,    // "llm/finish-error"
  kEmptyResponse,  // "llm/empty-response"
  kPauseLimit,     // "llm/pause-limit"
  kAppendFailed,   // "session/append-failed"
};

// Server-tool pauses a turn continues before it gives up.
inline constexpr uint32_t kMaxPauseContinuations = 5;

struct EndingRecord {
  std::string code;
  std::string message;  // the error event's and the step_error's text
  std::string reason;   // turn_end's reason
  protocol::event::TurnEndReason outcome;
  std::optional<std::string> failure;  // step_error "kind": stream errors only
  std::optional<uint16_t> http_status;
};

// `detail` fills the message: the step cap for kStepCap, the model error
// for kStreamError (which also gives the failure class), the log error's
// text for kAppendFailed; unused otherwise.
EndingRecord ending_record(Ending ending, uint64_t cap = 0, const llm::LlmError* error = nullptr,
                           const std::string& append_error = {});

// The failure class and HTTP status a model error is recorded with.
std::pair<std::string, std::optional<uint16_t>> failure_class(const llm::LlmError& error);

}  // namespace brelm::agent
