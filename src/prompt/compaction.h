// Compaction: shrinking what the model sees of a session that nears its
// context window. Two stages over the session log: first the middle of
// long tool results is pruned; if that is not enough, a span of older
// messages is replaced by a checkpoint the session's own model writes.
// Everything the engine changes is written to the log (compaction_prune;
// compaction_start, compaction_summary, compaction_end), so the message
// derivation shows the checkpoint in place of the span from then on.
//
// Callers: the turn loop before a model call when its estimate reaches the
// threshold (kPressure) and after the model reported an overflowing
// context (kRecovery); the "session/compact" method (kManual). Callers keep
// at most one compaction per session at a time.
//
// The engine keeps no per-session state and is shared by all sessions;
// calls for different sessions may run concurrently. A call suspends only
// in the log's appends and the model call; dropping the task cancels it
// there without writing a record for the cancellation.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "protocol/tool_spec.h"
#include "persistence/session_log.h"
#include "protocol/message.h"
#include "routes/registry.h"

namespace brelm::prompt {

enum class CompactionTrigger : uint8_t { kPressure = 0, kRecovery = 1, kManual = 2 };

struct SummarizationError {
  // kToolCall: the answer called a tool instead of (or beside) writing the
  // checkpoint; kNotCheckpoint: its text lacks a section of the checkpoint
  // (named in `llm`). Either is refused like an empty answer: a sentence
  // such as "Let me read notes.txt first." would otherwise stand for the
  // whole span.
  enum class Kind : uint8_t { kLlm, kNoText, kNotSmaller, kToolCall, kNotCheckpoint };
  Kind kind = Kind::kLlm;
  std::string llm;  // kLlm: the LLM error's text; kNotCheckpoint: the missing section
  uint32_t summary_tokens = 0;  // kNotSmaller
  uint32_t span_tokens = 0;     // kNotSmaller
  std::string display() const;
};

// Failures of the log bracket around a compaction.
struct ContextError {
  enum class Kind : uint8_t { kWindowExceeded, kCompaction, kLog };
  Kind kind = Kind::kLog;
  uint64_t estimated = 0, window = 0;  // kWindowExceeded
  std::string text;  // kCompaction: the message; kLog: the log error's text
  std::string display() const;
};

struct CompactionError {
  enum class Kind : uint8_t { kSummarization, kLog, kContext, kNoSafeRegion };
  Kind kind = Kind::kLog;
  SummarizationError summarization;  // kSummarization
  std::string log;                   // kLog: the log error's text
  ContextError context;              // kContext
  // "summarization failed: ...", "log error: ...", "context error: ...",
  // "no safe compaction region".
  std::string display() const;
};

struct CompactionRequest {
  std::shared_ptr<persistence::SessionLogStore> log;
  std::string provider;  // the route that summarises
  std::string model;
  std::vector<protocol::ToolSpec> tools;  // passed unchanged into the summarising call
  uint32_t context_window = 0;
  uint32_t baseline_tokens = 0;  // the caller's estimate of the current context
  uint32_t output_cap = 0;       // the model's maximum output tokens
  CompactionTrigger trigger = CompactionTrigger::kPressure;
};

// What a compaction did. Without a checkpoint only pruning happened, and
// the seq and count fields are 0.
struct CompactionOutcome {
  std::optional<protocol::Message> checkpoint;
  uint64_t start_seq = 0;       // first seq of the compacted span
  uint64_t end_seq = 0;         // highest seq after the compaction's records
  uint64_t replaced_count = 0;  // messages summarised
  uint64_t span_end_seq = 0;
  uint32_t freed_tokens = 0;
};

// nullopt: nothing done.
using CompactionResult = base::Result<std::optional<CompactionOutcome>, CompactionError>;

class CompactionEngine {
 public:
  virtual ~CompactionEngine() = default;
  virtual boost::asio::awaitable<CompactionResult> compact_if_needed(CompactionRequest request) = 0;
};

struct PruneStats {
  uint64_t pruned = 0;
  uint64_t chars_removed = 0;  // bytes of text removed
};

class ToolResultPruner {
 public:
  virtual ~ToolResultPruner() = default;
  // Errors are of kind kLog.
  virtual boost::asio::awaitable<base::Result<PruneStats, CompactionError>> prune(
      persistence::SessionLogStore& log) = 0;
};

// Cuts every long visible tool result to its head and tail (pruner.h) and
// records the cut in the log. Stateless.
class HeadTailPruner final : public ToolResultPruner {
 public:
  boost::asio::awaitable<base::Result<PruneStats, CompactionError>> prune(
      persistence::SessionLogStore& log) override;
};

// The summary the model wrote and the token counts it reported.
struct SummaryText {
  std::string text;  // as collected, untrimmed
  std::optional<std::pair<uint32_t, uint32_t>> usage;  // input, output
};

// Asks `provider`'s model for a checkpoint of `span` (the span's messages,
// then the checkpoint prompt as a user message): temperature 0, no
// reasoning, the session's prompt-cache key, the tools described but no
// call of them allowed. Text chunks are collected, usage kept (the last
// one wins), everything else dropped. A failed call (also one that failed
// after some text) is kLlm; a text that is empty after trimming is
// kNoText; an answer that calls a tool is kToolCall; one without every
// section of the checkpoint is kNotCheckpoint.
boost::asio::awaitable<base::Result<SummaryText, SummarizationError>> summarise(
    const routes::LlmRegistry& registry, std::string provider, std::string model,
    std::vector<protocol::ToolSpec> tools, std::vector<protocol::Message> span,
    std::optional<std::string> prior_summary, uint32_t output_limit, std::string session_id);

// The one implementation. `pruner` may be null (no pruning stage);
// `auto_compact` false serves only kManual requests.
class BasicCompactionEngine final : public CompactionEngine {
 public:
  BasicCompactionEngine(std::shared_ptr<const routes::LlmRegistry> registry,
                        std::shared_ptr<ToolResultPruner> pruner, bool auto_compact);
  boost::asio::awaitable<CompactionResult> compact_if_needed(CompactionRequest request) override;

 private:
  std::shared_ptr<const routes::LlmRegistry> registry_;
  std::shared_ptr<ToolResultPruner> pruner_;
  bool auto_;
};

}  // namespace brelm::prompt
