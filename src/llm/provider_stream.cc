#include "llm/provider_stream.h"

#include <fmt/format.h>

#include <vector>

#include "llm/anthropic.h"
#include "llm/http_error.h"
#include "llm/openai_completions.h"
#include "llm/openai_responses.h"
#include "llm/surrogates.h"

namespace brelm::llm {

namespace asio = boost::asio;

namespace {

using Done = base::Result<void, LlmError>;

// A read that broke off or waited past the idle bound may succeed when
// the call is made again; an event too large for the reader would not.
LlmError transport_error(const SseError& e) {
  LlmError out = stream_error(e);
  out.transport = e.kind == SseError::Kind::kRead || e.kind == SseError::Kind::kTimeout;
  return out;
}

LlmError parse_failure(const json::Error& e) {
  return LlmError::stream(fmt::format("failed to parse SSE data: {}", e.to_string()));
}

LlmError stream_failure(std::string_view prefix, std::string detail) {
  mend_surrogates(detail);
  return LlmError::stream(fmt::format("{}{}", prefix, detail));
}

// Reads every event through `step` and hands the chunks on; notes whether
// a Finish chunk passed. `step(event, chunks)` appends the chunks of one
// event to `chunks`, or fails with what ends the stream (the chunks are then
// unused); it is called directly, not through a std::function, as it runs
// once per event. The events are polled straight out of the reader's buffer
// and the chunk list is reused: nothing is allocated per event but the
// chunks' own text.
template <typename Step>
asio::awaitable<Done> read_events(SseReader& reader, ChunkMender& out, const Step& step,
                                  bool& saw_finish) {
  std::vector<StreamChunk> chunks;
  for (;;) {
    SseEventView event;
    switch (reader.poll(event)) {
      case SseReader::Poll::kEvent: {
        chunks.clear();
        if (auto stepped = step(event, chunks); !stepped) co_return base::Fail(std::move(stepped).error());
        for (StreamChunk& chunk : chunks) {
          if (chunk.get_if<StreamChunk::Finish>() != nullptr) saw_finish = true;
          out.push(std::move(chunk));
        }
        continue;
      }
      case SseReader::Poll::kEnd: co_return Done();
      case SseReader::Poll::kFailed: co_return base::Fail(transport_error(reader.failure()));
      case SseReader::Poll::kNeedMore: break;
    }
    if (auto received = co_await reader.receive(); !received) {
      co_return base::Fail(transport_error(received.error()));
    }
  }
}

// A stream that ends before its terminal event: the connection was cut.
LlmError unfinished(std::string text) {
  LlmError out = LlmError::stream(std::move(text));
  out.transport = true;
  return out;
}

std::string_view name_of(const SseEventView& event) {
  return event.event ? *event.event : std::string_view();
}

asio::awaitable<Done> read_completions(SseReader& reader, ChunkMender& out) {
  ToolAccumulator tools;
  bool saw_finish = false;
  const auto step = [&tools](const SseEventView& event, std::vector<StreamChunk>& chunks) -> Done {
    if (name_of(event) == "error") {
      return base::Fail(stream_failure("provider stream error: ", std::string(event.data)));
    }
    auto read = openai_completions::read_event(event.data, tools, chunks);
    if (!read) return base::Fail(parse_failure(read.error()));
    if (*read) return base::Fail(stream_failure("provider stream error: ", std::move(**read)));
    return Done();
  };
  if (auto read = co_await read_events(reader, out, step, saw_finish); !read) co_return read;
  if (tools.has_pending()) {
    for (auto& call : tools.finish()) out.push(std::move(call));
  }
  if (!saw_finish) {
    co_return base::Fail(unfinished("stream ended without a terminal finish event"));
  }
  co_return Done();
}

asio::awaitable<Done> read_anthropic(SseReader& reader, ChunkMender& out) {
  ToolAccumulator tools;
  anthropic::ServerToolState state;
  bool saw_finish = false;
  bool saw_message_stop = false;
  const auto step = [&](const SseEventView& event, std::vector<StreamChunk>& chunks) -> Done {
    const std::string_view name = name_of(event);
    if (name == "error") return base::Fail(stream_failure("anthropic stream error: ", std::string(event.data)));
    if (name == "message_stop") saw_message_stop = true;
    auto read = anthropic::read_event(name, event.data, tools, state, chunks);
    if (!read) return base::Fail(parse_failure(read.error()));
    return Done();
  };
  if (auto read = co_await read_events(reader, out, step, saw_finish); !read) co_return read;
  if (!saw_finish) {
    if (!saw_message_stop) {
      co_return base::Fail(unfinished("anthropic stream ended without a terminal finish event"));
    }
    out.push(StreamChunk::Finish{FinishReason::kStop});
  }
  co_return Done();
}

asio::awaitable<Done> read_responses(SseReader& reader, ChunkMender& out) {
  ToolAccumulator tools;
  openai_responses::ResponsesStreamState state;
  bool saw_finish = false;
  const auto step = [&](const SseEventView& event, std::vector<StreamChunk>& chunks) -> Done {
    const std::string_view name = name_of(event);
    if (name == "error") return base::Fail(stream_failure("provider stream error: ", std::string(event.data)));
    return openai_responses::read_event(name, event.data, tools, state, chunks);
  };
  if (auto read = co_await read_events(reader, out, step, saw_finish); !read) co_return read;
  if (!saw_finish) {
    co_return base::Fail(unfinished("responses stream ended without a terminal finish event"));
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
