#include "llm/provider_stream.h"

#include <fmt/format.h>

#include <functional>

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

// The chunks of one event, or the failure that ends the stream.
using EventStep = std::function<base::Result<std::vector<StreamChunk>, LlmError>(const SseEvent&)>;

// Reads every event through `step` and hands the chunks on; notes whether
// a Finish chunk passed.
asio::awaitable<Done> read_events(SseReader& reader, ChunkMender& out, const EventStep& step,
                                  bool& saw_finish) {
  for (;;) {
    auto next = co_await reader.next_event();
    if (!next) co_return base::Fail(std::move(next).error());
    if (!next->has_value()) co_return Done();
    auto chunks = step(**next);
    if (!chunks) co_return base::Fail(std::move(chunks).error());
    for (StreamChunk& chunk : *chunks) {
      if (chunk.get_if<StreamChunk::Finish>() != nullptr) saw_finish = true;
      out.push(std::move(chunk));
    }
  }
}

std::string_view name_of(const SseEvent& event) {
  return event.event ? std::string_view(*event.event) : std::string_view();
}

asio::awaitable<Done> read_completions(SseReader& reader, ChunkMender& out) {
  ToolAccumulator tools;
  bool saw_finish = false;
  EventStep step = [&tools](const SseEvent& event) -> base::Result<std::vector<StreamChunk>, LlmError> {
    if (name_of(event) == "error") return base::Fail(stream_failure("provider stream error: ", event.data));
    auto payload = openai_completions::decode_chunk(event.data);
    if (!payload) return base::Fail(parse_failure(payload.error()));
    if (auto failure = openai_completions::chunk_error(*payload)) {
      return base::Fail(stream_failure("provider stream error: ", std::move(*failure)));
    }
    return openai_completions::parse_chunk(*payload, tools);
  };
  if (auto read = co_await read_events(reader, out, step, saw_finish); !read) co_return read;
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
  EventStep step = [&](const SseEvent& event) -> base::Result<std::vector<StreamChunk>, LlmError> {
    const std::string_view name = name_of(event);
    if (name == "error") return base::Fail(stream_failure("anthropic stream error: ", event.data));
    if (name == "message_stop") saw_message_stop = true;
    auto chunks = anthropic::read_event(name, event.data, tools, state);
    if (!chunks) return base::Fail(parse_failure(chunks.error()));
    return std::move(*chunks);
  };
  if (auto read = co_await read_events(reader, out, step, saw_finish); !read) co_return read;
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
  EventStep step = [&](const SseEvent& event) -> base::Result<std::vector<StreamChunk>, LlmError> {
    const std::string_view name = name_of(event);
    if (name == "error") return base::Fail(stream_failure("provider stream error: ", event.data));
    return openai_responses::read_event(name, event.data, tools, state);
  };
  if (auto read = co_await read_events(reader, out, step, saw_finish); !read) co_return read;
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
