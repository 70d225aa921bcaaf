// A route adapter for tests: a name, an API and a model list; it answers no
// model call.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "llm/adapter.h"

namespace brelm::routes::testing {

// Selection works from the model list given at construction, while a model call fails at once.
// Code under test can therefore choose a route and a model, but gets no chunk from it.
class FakeAdapter final : public llm::LlmAdapter {
 public:
  FakeAdapter(std::string name, llm::ModelList models,
              config::LlmApi api = config::LlmApi::kOpenAiCompletions)
      : name_(std::move(name)), models_(std::move(models)), api_(api) {}
  // What every selection check answers when set (an expired sign-in, ...).
  std::optional<llm::LlmError> prepare_error;

  std::string_view provider_name() const override { return name_; }
  config::LlmApi api() const override { return api_; }
  llm::ModelList list_models() const override { return models_; }
  // The id must match exactly, and the first match wins if the list holds duplicates. With an
  // empty list each lookup ends in model_unavailable.
  base::Result<llm::ResolvedModel, llm::LlmError> resolve_model(std::string_view model) const override {
    for (const auto& m : models_) {
      if (m.id == model) return llm::ResolvedModel{m.id, m.name, {}, m.input_modalities, m.context_window, m.max_tokens};
    }
    return base::Fail(llm::LlmError::model_unavailable(name_, std::string(model)));
  }
  // Both arguments are ignored, so one `prepare_error` applies whatever model is asked for.
  base::Result<void, llm::LlmError> prepare_call(std::string_view,
                                                 const std::optional<std::string>&) const override {
    if (prepare_error) return base::Fail(*prepare_error);
    return {};
  }
  // Neither the sink nor the observer is called. The co_return makes this a coroutine, so the
  // error appears when the result is awaited.
  boost::asio::awaitable<base::Result<void, llm::LlmError>> stream(llm::LlmRequest, llm::ChunkSink,
                                                                  llm::RetryObserver) const override {
    co_return base::Fail(llm::LlmError::stream("fake adapter"));
  }

 private:
  std::string name_;
  llm::ModelList models_;
  config::LlmApi api_;
};

// The pointer is to a const adapter, so `prepare_error` cannot be set through it; a test that
// needs that builds a FakeAdapter itself.
inline std::shared_ptr<const llm::LlmAdapter> fake(std::string name, llm::ModelList models = {}) {
  return std::make_shared<FakeAdapter>(std::move(name), std::move(models));
}

// Each effort string fills the first two fields of its entry: "high" becomes {"high", "high",
// nullopt}.
inline config::ModelInfo model(std::string id, std::vector<std::string> efforts = {}) {
  config::ModelInfo m;
  m.id = id;
  m.name = id;
  for (auto& e : efforts) m.reasoning_efforts.push_back({e, e, std::nullopt});
  return m;
}

}  // namespace brelm::routes::testing
