#include "llm/provider_stream.h"

#include <fmt/format.h>

#include "llm/anthropic.h"
#include "llm/http_error.h"
#include "llm/openai_completions.h"
#include "llm/openai_responses.h"
#include "llm/surrogates.h"

namespace brelm::llm {

namespace asio = boost::asio;

namespace {

using Done = base::Result<void, LlmError>;

LlmError parse_failure(const json::Error& e) {
  return LlmError::stream(fmt::format("failed to parse SSE data: {}", e.to_string()));
}

LlmError stream_failure(std::string_view prefix, std::string detail) {
  mend_surrogates(detail);
  return LlmError::stream(fmt::format("{}{}", prefix, detail));
}

asio::awaitable<Done> read_completions(SseReader& reader, ChunkMender& out) {
  ToolAccumulator tools;
  bool saw_finish = false;
  for (;;) {
    auto next = co_await reader.next_event();
    if (!next) co_return base::Fail(std::move(next).error());
    if (!next->has_value()) break;
    const SseEvent& event = **next;
    if (event.event && *event.event == "error") {
      co_return base::Fail(stream_failure("provider stream error: ", event.data));
    }
    auto payload = openai_completions::decode_chunk(event.data);
    if (!payload) co_return base::Fail(parse_failure(payload.error()));
    if (auto failure = openai_completions::chunk_error(*payload)) {
      co_return base::Fail(stream_failure("provider stream error: ", std::move(*failure)));
    }
    for (StreamChunk& chunk : openai_completions::parse_chunk(*payload, tools)) {
      if (chunk.get_if<StreamChunk::Finish>() != nullptr) saw_finish = true;
      out.push(std::move(chunk));
    }
  }
  if (tools.has_pending()) {
    for (auto& call : tools.finish()) out.push(StreamChunk::ToolCall{std::move(call)});
  }
  if (!saw_finish) {
    co_return base::Fail(LlmError::stream("stream ended without a terminal finish event"));
  }
  co_return Done();
}

asio::awaitable<Done> read_anthropic(SseReader& reader, ChunkMender& out) {
  ToolAccumulator tools;
  anthropic::ServerToolState state;
  bool saw_finish = false;
  bool saw_message_stop = false;
  for (;;) {
    auto next = co_await reader.next_event();
    if (!next) co_return base::Fail(std::move(next).error());
    if (!next->has_value()) break;
    const SseEvent& event = **next;
    const std::string_view name = event.event ? std::string_view(*event.event) : std::string_view();
    if (name == "error") co_return base::Fail(stream_failure("anthropic stream error: ", event.data));
    if (name == "message_stop") saw_message_stop = true;
    auto chunks = anthropic::read_event(name, event.data, tools, state);
    if (!chunks) co_return base::Fail(parse_failure(chunks.error()));
    for (StreamChunk& chunk : *chunks) {
      if (chunk.get_if<StreamChunk::Finish>() != nullptr) saw_finish = true;
      out.push(std::move(chunk));
    }
  }
  if (!saw_finish) {
    if (!saw_message_stop) {
      co_return base::Fail(LlmError::stream("anthropic stream ended without a terminal finish event"));
    }
    out.push(StreamChunk::Finish{FinishReason::kStop});
  }
  co_return Done();
}

asio::awaitable<Done> read_responses(SseReader& reader, ChunkMender& out) {
  ToolAccumulator tools;
  openai_responses::ResponsesStreamState state;
  bool saw_finish = false;
  for (;;) {
    auto next = co_await reader.next_event();
    if (!next) co_return base::Fail(std::move(next).error());
    if (!next->has_value()) break;
    const SseEvent& event = **next;
    const std::string_view name = event.event ? std::string_view(*event.event) : std::string_view();
    if (name == "error") co_return base::Fail(stream_failure("provider stream error: ", event.data));
    auto chunks = openai_responses::read_event(name, event.data, tools, state);
    if (!chunks) co_return base::Fail(std::move(chunks).error());
    for (StreamChunk& chunk : *chunks) {
      if (chunk.get_if<StreamChunk::Finish>() != nullptr) saw_finish = true;
      out.push(std::move(chunk));
    }
  }
  if (!saw_finish) {
    co_return base::Fail(LlmError::stream("responses stream ended without a terminal finish event"));
  }
  co_return Done();
}

}  // namespace

asio::awaitable<base::Result<void, LlmError>> read_provider_stream(config::LlmApi api,
                                                                  SseReader& reader,
                                                                  const ChunkSink& on_chunk) {
  ChunkMender mender(on_chunk);
  Done result;
  switch (api) {
    case config::LlmApi::kOpenAiCompletions: result = co_await read_completions(reader, mender); break;
    case config::LlmApi::kOpenAiResponses: result = co_await read_responses(reader, mender); break;
    case config::LlmApi::kAnthropicMessages: result = co_await read_anthropic(reader, mender); break;
  }
  mender.finish();
  co_return result;
}

}  // namespace brelm::llm
