/*
 * Shortens a session log by pruning tool results and, where that is not enough, putting a
 * model-written checkpoint in place of an older span of messages. The engine picks the span from
 * the log, has summarise() stream an answer and vet it, then appends the result. The log is the
 * shared state: a start marker goes in before the model call, and the summary record and an end
 * marker follow it. When the summary fails, is not smaller, or its span no longer passes the
 * check, fail_compaction() writes the end marker with an error instead.
 */
#include "prompt/compaction.h"

#include <utility>

#include "base/utf8.h"
#include "derive/messages.h"
#include "log/log.h"
#include "prompt/estimates.h"
#include "prompt/pruner.h"
#include "prompt/region.h"
#include "prompt/summarizer.h"
#include "routes/stream_call.h"

namespace brelm::prompt {

namespace asio = boost::asio;
using persistence::SessionLogStore;
using session_log::LogEntry;

namespace {

constexpr const char* kEngineTarget = "brelm::prompt::compaction";
constexpr const char* kContextTarget = "brelm::prompt::context";

// Arguments of awaited calls are named locals: GCC 12 mishandles the
// lifetime of temporaries inside a co_await expression.

CompactionError log_error(const persistence::LogError& e) {
  // Used for a failed prune, which comes before any compaction marker is written.
  CompactionError out;
  out.kind = CompactionError::Kind::kLog;
  out.log = e.message;
  return out;
}

// Nests the log failure inside a context error, so display() reads "context error: log error: ..."
// where log_error() gives just "log error: ...". The engine uses it for its own appends.
CompactionError context_log_error(const persistence::LogError& e) {
  CompactionError out;
  out.kind = CompactionError::Kind::kContext;
  out.context.kind = ContextError::Kind::kLog;
  out.context.text = e.message;
  return out;
}

CompactionError summarization_error(SummarizationError e) {
  CompactionError out;
  out.kind = CompactionError::Kind::kSummarization;
  out.summarization = std::move(e);
  return out;
}

// The failure end-marker of a started compaction; a failure to write it is
// only logged, the caller's result stands.
asio::awaitable<void> fail_compaction(SessionLogStore& log, std::string error) {
  // Zero tokens freed plus an error text marks the failure; the end marker of a finished
  // compaction carries the freed count and no error.
  session_log::LogEntryType end = session_log::CompactionEnd{0, std::move(error)};
  auto appended = co_await log.append(std::move(end));
  if (!appended) {
    BRELM_WARN(kContextTarget, "failed to persist the compaction failure end-marker",
               {{"error", appended.error().message}});
  }
}

// Puts sep between texts, not after the last: {"a", "b"} with ", " gives "a, b", one text comes
// back unchanged, and no texts give an empty string.
std::string join(const std::vector<std::string>& texts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(texts[i]);
  }
  return out;
}

}  // namespace

// The llm field has two uses: the call's error message for kLlm, and the name of the absent
// section for kNotCheckpoint. The token counts matter to kNotSmaller alone.
std::string SummarizationError::display() const {
  switch (kind) {
    case Kind::kLlm: return "summarization LLM call failed: " + llm;
    case Kind::kNoText: return "summarization produced no text summary content";
    case Kind::kNotSmaller:
      return "summary is not smaller than the compacted span (" + std::to_string(summary_tokens) +
             " >= " + std::to_string(span_tokens) + " tokens) \u2014 compaction rejected";
    case Kind::kToolCall:
      return "summarization answered with a tool call instead of a checkpoint \u2014 compaction "
             "rejected";
    case Kind::kNotCheckpoint:
      return "summarization answer is not a checkpoint (no \"## " + llm +
             "\" section) \u2014 compaction rejected";
  }
  return llm;
}

std::string ContextError::display() const {
  switch (kind) {
    case Kind::kWindowExceeded:
      return "context window exceeded: " + std::to_string(estimated) + " > " +
             std::to_string(window);
    case Kind::kCompaction: return "compaction error: " + text;
    case Kind::kLog: return "log error: " + text;
  }
  return text;
}

std::string CompactionError::display() const {
  switch (kind) {
    case Kind::kSummarization: return "summarization failed: " + summarization.display();
    case Kind::kLog: return "log error: " + log;
    case Kind::kContext: return "context error: " + context.display();
    case Kind::kNoSafeRegion: return "no safe compaction region";
  }
  return log;
}

// ---- pruner ------------------------------------------------------------------------------

asio::awaitable<base::Result<PruneStats, CompactionError>> HeadTailPruner::prune(
    SessionLogStore& log) {
  // The records are gathered inside the read callback and applied after it, because a plain lambda
  // cannot co_await the log's write.
  std::vector<session_log::PruneRecord> records;
  log.read_entries([&](const std::vector<LogEntry>& entries) {
    records = collect_prune_records(entries);
  });
  // Nothing to prune is a success with default stats, and the log is not written.
  if (records.empty()) co_return PruneStats{};
  auto applied = co_await log.prune_tool_results(std::move(records));
  if (!applied) co_return base::Fail(log_error(applied.error()));
  co_return PruneStats{applied->first, applied->second};
}

// ---- summariser --------------------------------------------------------------------------

asio::awaitable<base::Result<SummaryText, SummarizationError>> summarise(
    const routes::LlmRegistry& registry, std::string provider, std::string model,
    std::vector<protocol::ToolSpec> tools, std::vector<protocol::Message> span,
    std::optional<std::string> prior_summary, uint32_t output_limit, std::string session_id) {
  // A span that begins with an answer (a later compaction's does: the one
  // before took the prompt) is told as the middle of a conversation; the
  // messages API takes no conversation that begins on the assistant's side.
  if (!span.empty() && span.front().role != protocol::Role::kUser) {
    span.insert(span.begin(), protocol::Message::create(
                                  protocol::Role::kUser,
                                  {protocol::message::ContentBlock::text(std::string(kSpanLeadText))}));
  }
  // The request for a checkpoint goes last, as a user message after the span. An earlier summary
  // travels inside this prompt, not as a message of its own; the view handed over stays valid
  // because prior_summary is this coroutine's own copy.
  span.push_back(protocol::Message::create(
      protocol::Role::kUser, {protocol::message::ContentBlock::text(checkpoint_prompt(
                                 prior_summary ? std::optional<std::string_view>(*prior_summary)
                                               : std::nullopt))}));
  llm::LlmRequest request;
  request.route = std::move(provider);
  request.model = std::move(model);
  request.messages = protocol::MessageList(std::move(span));
  request.tools = std::move(tools);
  // The tool specs are sent although calls are forbidden, so a model may still answer with one;
  // the sink below notes that and the answer is refused.
  request.forbid_tool_calls = true;
  request.temperature = 0.0f;
  request.max_tokens = output_limit;
  request.prompt_cache_key = "sess-" + session_id;
  // Fixed for every summarising call: no stored response, no reasoning.
  request.store = false;
  request.reasoning_enabled = false;

  // Both callbacks hold references to these two locals, which live in the coroutine frame and so
  // outlast the awaited call.
  SummaryText out;
  bool called_tool = false;
  llm::ChunkSink sink = [&out, &called_tool](llm::StreamChunk chunk) {
    if (const auto* t = chunk.get_if<llm::StreamChunk::Text>()) {
      // Text comes in pieces and is joined in order of arrival, while a later usage report
      // replaces the one before.
      out.text += t->text;
    } else if (const auto* u = chunk.get_if<llm::StreamChunk::Usage>()) {
      out.usage = std::pair{u->input_tokens, u->output_tokens};
    } else if (chunk.get_if<llm::StreamChunk::ToolCall>() != nullptr ||
               chunk.get_if<llm::StreamChunk::ServerToolCall>() != nullptr) {
      called_tool = true;
    }
  };
  // A stream retried after a cut starts the answer again.
  llm::RetryObserver restarted = [&out, &called_tool](const llm::LlmRetrySignal& signal) {
    // Without the reset, a cut "abc" followed by the full "abcdef" would be kept as "abcabcdef". A
    // notice that does not restart the stream leaves the collected text alone.
    if (const auto* n = std::get_if<llm::RetryNotice>(&signal); n != nullptr && n->restarts_stream) {
      out = SummaryText{};
      called_tool = false;
    }
  };
  auto called = co_await routes::llm_stream_call(registry, std::move(request), std::move(sink),
                                                 std::move(restarted));
  if (!called) {
    co_return base::Fail(
        SummarizationError{SummarizationError::Kind::kLlm, called.error().message, 0, 0});
  }
  // Tested before the text, so an answer made of a tool call alone is reported as kToolCall and
  // not as kNoText. A tool call also spoils an answer that has text beside it.
  if (called_tool) {
    co_return base::Fail(SummarizationError{SummarizationError::Kind::kToolCall, {}, 0, 0});
  }
  // An answer of nothing but white space counts as no text.
  if (base::trim_white_space(out.text).empty()) {
    co_return base::Fail(SummarizationError{SummarizationError::Kind::kNoText, {}, 0, 0});
  }
  if (std::optional<std::string_view> missing = missing_checkpoint_section(out.text)) {
    co_return base::Fail(
        SummarizationError{SummarizationError::Kind::kNotCheckpoint, std::string(*missing), 0, 0});
  }
  co_return out;
}

// ---- engine ------------------------------------------------------------------------------

BasicCompactionEngine::BasicCompactionEngine(std::shared_ptr<const routes::LlmRegistry> registry,
                                             std::shared_ptr<ToolResultPruner> pruner,
                                             bool auto_compact)
    : registry_(std::move(registry)), pruner_(std::move(pruner)), auto_(auto_compact) {}

// Ends in one of four ways: an error; nullopt, when no checkpoint was written (pruning may still
// have changed the log); an outcome with just freed_tokens, when pruning was enough; or a full
// outcome with the checkpoint.
asio::awaitable<CompactionResult> BasicCompactionEngine::compact_if_needed(
    CompactionRequest req) {
  // With automatic compaction off, other triggers stop here, before the pruner can touch the log.
  if (req.trigger != CompactionTrigger::kManual && !auto_) co_return std::nullopt;
  const uint32_t threshold = compaction_threshold(req.context_window, req.output_cap);
  // A baseline equal to the threshold goes on. Triggers other than kPressure are not held to this
  // test.
  if (req.trigger == CompactionTrigger::kPressure && req.baseline_tokens < threshold) {
    co_return std::nullopt;
  }
  const std::shared_ptr<SessionLogStore> log_ptr = req.log;  // kept alive across the awaits
  SessionLogStore& log = *log_ptr;

  // The pruner may be null, and then compaction starts straight at choosing a region. A prune that
  // fails ends the whole attempt.
  if (pruner_) {
    auto pruned = co_await pruner_->prune(log);
    if (!pruned) co_return base::Fail(std::move(pruned).error());
    if (pruned->pruned > 0) {
      BRELM_INFO(kEngineTarget, "tool-result pruner applied",
                 {{"pruned", pruned->pruned}, {"chars_removed", pruned->chars_removed}});
      uint32_t total = 0;
      log.read_entries([&](const std::vector<LogEntry>& entries) {
        // As the next request carries them (one system prompt).
        total = prompt_token_estimate(derive::derive_messages(entries), {});
      });
      // A manual request goes on to the summary even when pruning has brought the log under the
      // threshold.
      if (total < threshold && req.trigger != CompactionTrigger::kManual) {
        CompactionOutcome outcome;
        // The two estimates need not agree, and the subtraction is unsigned: a baseline of 1000
        // and a total of 700 free 300, but a total of 1200 must give 0, not wrap round to a huge
        // count.
        outcome.freed_tokens = req.baseline_tokens > total ? req.baseline_tokens - total : 0;
        co_return outcome;
      }
    }
  }

  // Everything the decision needs, from one view of the log.
  std::optional<CompactionRegion> region;
  // These keep their defaults when no region is found, so they are read only after the region test
  // below the callback.
  PriorSummaryScan prior;
  Span span;
  uint32_t span_tokens = 0;
  uint32_t surface = 0;
  SystemPreservation preserved;
  log.read_entries([&](const std::vector<LogEntry>& entries) {
    region = select_region(entries, keep_recent_count(entries),
                           /*read_only=*/req.trigger != CompactionTrigger::kManual);
    if (!region) return;
    span_tokens = messages_token_estimate(region->messages);
    prior = prior_summary_scan(entries, {region->start_seq, region->end_seq});
    // When earlier summaries are merged, the span is the scan's range instead of the region's, and
    // the new checkpoint stands for them too. From here on the log records use this span, while
    // the messages to summarise still come from the region.
    span = prior.merge ? Span{prior.start, prior.end} : Span{region->start_seq, region->end_seq};
    // Stays 0 for other triggers, which skip the surface test below.
    if (req.trigger == CompactionTrigger::kPressure) surface = surface_estimate(entries, span);
    preserved = system_preservation_check(entries, span);
  });
  if (!region) co_return std::nullopt;
  std::optional<std::string> prior_text;
  uint32_t prior_tokens = 0;
  if (prior.merge) {
    prior_text = join(prior.texts, "\n\n");
    prior_tokens = prior.prior_tokens;
  }
  const std::string session_id = log.session_id().to_string();

  // Decided before the start marker and the model call: with a threshold of 8000 and a surface of
  // 8000, even a tiny summary would leave the session at the threshold.
  if (req.trigger == CompactionTrigger::kPressure && surface >= threshold) {
    BRELM_WARN(kEngineTarget,
               "pressure compaction skipped: the surface that survives compaction alone exceeds "
               "the threshold \u2014 the context window is too small for the base prompt",
               {{"baseline_tokens", surface},
                {"threshold", threshold},
                {"context_window", req.context_window}});
    co_return std::nullopt;
  }
  if (!preserved.passes) co_return std::nullopt;

  // Written before the long model call; from here a summary that is given up must be closed with
  // fail_compaction().
  session_log::LogEntryType start = session_log::CompactionStart{span.start, span.end};
  auto started = co_await log.append(std::move(start));
  if (!started) co_return base::Fail(context_log_error(started.error()));

  const uint32_t limit = summary_output_limit(req.output_cap);
  // Counted now because the messages are moved out of the region below. Merged earlier summaries
  // are not in this count.
  const uint64_t replaced = region->messages.size();
  // Provider and model are copied, since the summary record names them again later; the tools are
  // not needed again and are moved.
  std::string provider = req.provider;
  std::string model = req.model;
  std::vector<protocol::ToolSpec> tools = std::move(req.tools);
  std::vector<protocol::Message> messages = std::move(region->messages);
  std::string id_text = session_id;
  auto summary = co_await summarise(*registry_, std::move(provider), std::move(model),
                                    std::move(tools), std::move(messages), std::move(prior_text),
                                    limit, std::move(id_text));
  if (!summary) {
    // The text is taken before the error is moved into the result.
    std::string error_text = summary.error().display();
    co_await fail_compaction(log, std::move(error_text));
    co_return base::Fail(summarization_error(std::move(summary).error()));
  }
  if (summary->usage) {
    BRELM_INFO(kEngineTarget, "compaction summarization usage",
               {{"input_tokens", summary->usage->first}, {"output_tokens", summary->usage->second}});
  }

  // Measured as the framed message that goes into the log, not as the bare answer, so the framing
  // counts against the saving.
  protocol::Message checkpoint = frame_summary(summary->text);
  const uint32_t summary_tokens = message_token_estimate(checkpoint);
  // What the checkpoint stands for: region plus merged summaries. With 5000 and 800 that is 5800,
  // so a summary of 900 tokens frees 4900, and one of 5800 is refused because equal size gains
  // nothing.
  const uint32_t shadowed = span_tokens + prior_tokens;
  if (shadowed >= 1 && summary_tokens >= shadowed) {
    SummarizationError not_smaller{SummarizationError::Kind::kNotSmaller, {}, summary_tokens,
                                   shadowed};
    std::string error_text = not_smaller.display();
    co_await fail_compaction(log, std::move(error_text));
    co_return base::Fail(summarization_error(std::move(not_smaller)));
  }
  const uint32_t freed = shadowed - summary_tokens;

  // The log may have changed during the model call (a rewind, other
  // appends): check the span again on what it holds now.
  const std::vector<LogEntry> now = log.entries();
  // The first check was made before the await and may be stale; the span's sequence numbers are
  // kept and tested against the present entries.
  const SystemPreservation still = system_preservation_check(now, span);
  // Losing the span is no error to the caller, who gets nullopt, but the started compaction is
  // still closed in the log and the summary is dropped.
  if (!still.passes) {
    std::string error_text = "no compactable region after system preservation";
    co_await fail_compaction(log, std::move(error_text));
    co_return std::nullopt;
  }
  // The start comes from the second check, which may have moved it. The checkpoint is copied here
  // because the outcome takes the original further down.
  session_log::LogEntryType record = session_log::CompactionSummary{
      checkpoint, still.adjusted_start, span.end, req.provider, req.model, limit, shadowed};
  auto summarized = co_await log.append(std::move(record));
  if (!summarized) co_return base::Fail(context_log_error(summarized.error()));
  session_log::LogEntryType end = session_log::CompactionEnd{freed, std::nullopt};
  auto ended = co_await log.append(std::move(end));
  if (!ended) co_return base::Fail(context_log_error(ended.error()));

  // Read after the appends, so it covers the records just written and whatever else was added
  // meanwhile.
  uint64_t highest = 0;
  log.read_entries([&](const std::vector<LogEntry>& entries) {
    if (!entries.empty()) highest = entries.back().seq;
  });

  CompactionOutcome outcome;
  outcome.checkpoint = std::move(checkpoint);
  outcome.start_seq = span.start;
  // The last entry of the log, not of the span: for a span of 10 to 40 in a log that now ends at
  // 57, end_seq is 57 and span_end_seq is 40.
  outcome.end_seq = highest;
  outcome.replaced_count = replaced;
  outcome.span_end_seq = span.end;
  outcome.freed_tokens = freed;
  co_return outcome;
}

}  // namespace brelm::prompt
