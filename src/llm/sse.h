// Server-sent events of a streamed model answer: the program's one event
// stream reader (http/sse.h), whose failures a model stream reports as its
// own errors.
#pragma once

#include "http/sse.h"
#include "llm/error.h"

namespace brelm::llm {

using http::ByteSource;
using http::kSseLimit;
using http::response_body;
using http::SseError;
using http::SseEvent;
using http::SseEventView;
using http::SseReader;

// A reader's failure as the model layer reports it: a wait past the idle
// timeout is LlmError::timeout (whole seconds, at least one); anything else
// LlmError::stream with the reader's text.
LlmError stream_error(const SseError& error);

}  // namespace brelm::llm
