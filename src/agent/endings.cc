/*
 * Maps each way a turn can be cut short to the code, texts and reason it is recorded with. The
 * functions only build values and write nothing themselves, so the caller does the logging and
 * sending. Stream errors take an extra path: the model error is sorted into a failure class, with
 * an HTTP status where there is one.
 */
#include "agent/endings.h"

namespace brelm::agent {

using protocol::event::TurnEndReason;
using Kind = llm::LlmError::Kind;

namespace {

TurnEndReason error_outcome(std::string text) {
  return TurnEndReason{TurnEndReason::Kind::kError, std::move(text)};
}

}  // namespace

// A status comes back only for HTTP errors and rate limits. The specific codes are tested before
// the ranges that contain them: 403 gives "auth" and 429 "rate_limited", while 404 falls through
// to "http_4xx". A status outside 400 to 599 is "unknown" but is still returned.
std::pair<std::string, std::optional<uint16_t>> failure_class(const llm::LlmError& error) {
  switch (error.kind) {
    case Kind::kInvalidRequest:
      return {"invalid_request", std::nullopt};
    case Kind::kStream:
      return {"network", std::nullopt};
    case Kind::kHttp: {
      const uint16_t s = error.status;
      if (s == 401 || s == 403) return {"auth", s};
      if (s == 429) return {"rate_limited", s};
      if (s >= 400 && s <= 499) return {"http_4xx", s};
      if (s >= 500 && s <= 599) return {"http_5xx", s};
      return {"unknown", s};
    }
    case Kind::kAuth:
    case Kind::kOAuthSessionExpired:
      return {"auth", std::nullopt};
    case Kind::kRateLimited:
      // This kind already means a rate limit, so 429 is filled in without reading error.status.
      return {"rate_limited", 429};
    case Kind::kTimeout:
      return {"timeout", std::nullopt};
    case Kind::kContextWindowExceeded:
      return {"context_overflow", std::nullopt};
    // These kinds are listed instead of using a default, so a compiler that checks enum switches
    // can point out a newly added kind.
    case Kind::kProvider:
    case Kind::kNoAdapter:
    case Kind::kDuplicateProvider:
    case Kind::kModelUnavailable:
      break;
  }
  return {"unknown", std::nullopt};
}

// The message is the long text for people, while the outcome carries a shorter one. Stream errors
// use the same text for both.
EndingRecord ending_record(Ending ending, uint64_t cap, const llm::LlmError* error,
                           const std::string& append_error) {
  switch (ending) {
    case Ending::kNoProvider:
      return {"llm/no-provider",
              "no LLM provider selected for this session -- select a model for the session, or "
              "activate a route by setting an API key / signing in",
              "error", error_outcome("no LLM provider selected"), std::nullopt, std::nullopt};
    // The braces give n its own scope; without them the later case labels would jump past its
    // initialisation, which does not compile. A cap of 50 yields "step cap reached (50 steps,
    // max_steps_per_turn=50)".
    case Ending::kStepCap: {
      const std::string n = std::to_string(cap);
      return {"turn/step-cap",
              "step cap reached (" + n + " steps, max_steps_per_turn=" + n +
                  ") \u2014 the turn is force-ended; if more steps are genuinely needed, ask the "
                  "user to raise max_steps_per_turn in settings",
              "error", error_outcome("step cap reached"), std::nullopt, std::nullopt};
    }
    case Ending::kStreamError: {
      // A null error is allowed: the message is then empty and no failure class or status is set.
      std::string text = error ? error->message : std::string();
      EndingRecord r{"llm/stream-error", text, "error", error_outcome(text), std::nullopt,
                     std::nullopt};
      if (error) {
        auto [failure, status] = failure_class(*error);
        r.failure = std::move(failure);
        r.http_status = status;
      }
      return r;
    }
    case Ending::kContentFilter:
      return {"llm/content-filter", "content filter triggered \u2014 output blocked by provider",
              "refused", TurnEndReason{TurnEndReason::Kind::kRefused, {}}, std::nullopt,
              std::nullopt};
    case Ending::kFinishError:
      return {"llm/finish-error", "llm stream finished with error reason", "error",
              error_outcome("llm finish error"), std::nullopt, std::nullopt};
    case Ending::kEmptyResponse:
      return {"llm/empty-response", "model returned an empty response (no content blocks)",
              "error", error_outcome("empty response"), std::nullopt, std::nullopt};
    case Ending::kPauseLimit:
      // The number comes from the shared constant, so the text follows the limit when it changes:
      // at present "exceeded 5 continuations".
      return {"llm/pause-limit",
              "server-tool pause exceeded " + std::to_string(kMaxPauseContinuations) +
                  " continuations in one turn \u2014 aborting to bound cost",
              "error", error_outcome("server-tool pause limit"), std::nullopt, std::nullopt};
    case Ending::kAppendFailed:
      return {"session/append-failed",
              "session log append failed (" + append_error +
                  ") \u2014 the turn ended before tool execution to keep the transcript consistent",
              "error", error_outcome("session log append failed"), std::nullopt, std::nullopt};
  }
  // Reached only if ending holds a value outside the enumerators; the record is then empty, code
  // included.
  return {};
}

}  // namespace brelm::agent
