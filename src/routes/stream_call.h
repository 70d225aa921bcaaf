// llm_stream_call: the one way the turn loop, compaction and title
// generation ask a route's model for a streamed answer.
//
// It looks the route up in the registry, puts the markup healer of the
// request's model (if any) in front of `on_chunk`, and runs the adapter's
// stream. Tool calls that a model wrote as text markup thus reach the
// caller as ordinary tool-call chunks. Whatever the healer still holds when
// the stream ends (with success or an error) is handed on before the
// result is returned, so nothing the model sent is lost.
//
// The result is the adapter's, unchanged, or get_adapter()'s error for a
// route without a usable adapter (then no chunk is handed on). `on_chunk`
// and `on_retry` (optional) run on the calling task, in arrival order,
// never concurrently; the adapter may serve other calls at the same time.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "llm/adapter.h"
#include "llm/error.h"
#include "llm/request.h"
#include "routes/registry.h"

namespace brelm::routes {

boost::asio::awaitable<base::Result<void, llm::LlmError>> llm_stream_call(
    const LlmRegistry& registry, llm::LlmRequest request, llm::ChunkSink on_chunk,
    llm::RetryObserver on_retry = {});

}  // namespace brelm::routes
