// The streamed answer of one model call, read off the server-sent events of
// a successful response in one wire API.
//
// read_provider_stream() decodes each event (lone surrogate halves allowed,
// see surrogates.h), hands every chunk on in order, ends the stream at the
// provider's error events, and applies the API's end-of-stream rule: a
// stream without a terminal finish event fails (the Anthropic "message_stop"
// alone counts as a finish "stop"). It ends in success or exactly one
// LlmError; chunks handed on before a failure stay handed on.
//
// The adapters call it after the POST succeeded; tests drive it with any
// byte source. Runs on the calling task; `on_chunk` is called on it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "config/enums.h"
#include "llm/adapter.h"
#include "llm/error.h"
#include "llm/sse.h"

namespace brelm::llm {

boost::asio::awaitable<base::Result<void, LlmError>> read_provider_stream(config::LlmApi api,
                                                                          SseReader& reader,
                                                                          const ChunkSink& on_chunk);

}  // namespace brelm::llm
