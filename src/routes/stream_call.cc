/*
 * Runs one streamed model call through a healing filter: chunks pass from the adapter into the
 * filter and on to the caller, and a restarted stream gets a new filter before the caller hears of
 * the retry.
 */
#include "routes/stream_call.h"

#include "llm/markup.h"

namespace brelm::routes {

boost::asio::awaitable<base::Result<void, llm::LlmError>> llm_stream_call(
    const LlmRegistry& registry, llm::LlmRequest request, llm::ChunkSink on_chunk,
    llm::RetryObserver on_retry) {
  auto adapter = registry.get_adapter(request.route);
  if (!adapter) co_return base::Fail(std::move(adapter).error());
  // Copied first because `request` is moved into stream() below, while a restart during that call
  // still needs the model's name to build the new healer.
  const std::string model = request.model;
  llm::markup::HealingFilter filter(llm::markup::healer_for_model(model));
  llm::ChunkSink healed = [&filter, &on_chunk](llm::StreamChunk chunk) {
    for (llm::StreamChunk& out : filter.push(std::move(chunk))) on_chunk(std::move(out));
  };
  // An answer streamed again from its start starts the healer afresh: what
  // it held of the broken attempt is void.
  llm::RetryObserver observed = [&filter, &model, &on_retry](const llm::LlmRetrySignal& signal) {
    if (const auto* n = std::get_if<llm::RetryNotice>(&signal); n != nullptr && n->restarts_stream) {
      filter = llm::markup::HealingFilter(llm::markup::healer_for_model(model));
    }
    if (on_retry) on_retry(signal);
  };
  auto result = co_await (*adapter)->stream(std::move(request), std::move(healed),
                                            std::move(observed));
  for (llm::StreamChunk& out : filter.flush()) on_chunk(std::move(out));
  co_return result;
}

}  // namespace brelm::routes
