/*
 * Looks models and their effort levels up by id and turns the result into a verdict, a value to
 * send, or a change to the request. The check is the strict path and fails on an unknown model or
 * level; the wire lookup accepts the same input and falls back to a default, so it can't stand in
 * for the check. Lookups return pointers into the caller's list, which must outlive them
 * unchanged.
 */
#include "llm/effort.h"

#include <fmt/format.h>

namespace brelm::llm {

const config::ModelInfo* find_model(const ModelList& models, std::string_view id) {
  for (const auto& m : models) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

namespace {

const config::ReasoningEffort* find_level(const config::ModelInfo& model, std::string_view id) {
  for (const auto& e : model.reasoning_efforts) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

}  // namespace

base::Result<void, LlmError> check_model_selection(std::string_view provider,
                                                   std::string_view model,
                                                   const std::optional<std::string>& effort,
                                                   const ModelList& models) {
  const config::ModelInfo* m = find_model(models, model);
  if (m == nullptr) {
    return base::Fail(LlmError::model_unavailable(std::string(provider), std::string(model)));
  }
  if (!effort) return {};
  // The lookup below would fail on an empty list too; testing it first lets the message say that
  // the model takes no effort at all.
  if (m->reasoning_efforts.empty()) {
    return base::Fail(LlmError::invalid_request(
        fmt::format("model '{}' on provider '{}' does not support reasoning effort (requested '{}')",
                    model, provider, *effort)));
  }
  if (find_level(*m, *effort) == nullptr) {
    return base::Fail(LlmError::invalid_request(
        fmt::format("reasoning effort '{}' not supported for model '{}' on provider '{}'", *effort,
                    model, provider)));
  }
  return {};
}

std::optional<std::string> wire_effort(const ModelList& models, std::string_view model,
                                       std::string_view effort) {
  if (const config::ModelInfo* m = find_model(models, model)) {
    // A level without a wire value falls through like an unknown model or level: "high" is then
    // sent as "high" and "off" as nothing. An "off" level that has a wire value is sent as that
    // value.
    if (const config::ReasoningEffort* level = find_level(*m, effort); level && level->wire) {
      return *level->wire;
    }
  }
  if (effort == "off") return std::nullopt;
  return std::string(effort);
}

void apply_default_off_effort(const ModelList& models, LlmRequest& request, bool zai_thinking) {
  // An effort that is already set is kept, so a second call doesn't replace what the first one
  // stored.
  if (!request.wants_default_effort() || request.reasoning_effort || models.empty()) return;
  const config::ModelInfo* m = find_model(models, request.model);
  if (m == nullptr) return;
  const config::ReasoningEffort* off = find_level(*m, "off");
  if (off == nullptr) return;
  if (zai_thinking) {
    request.reasoning_effort = "off";
  } else if (off->wire) {
    request.reasoning_effort = *off->wire;
  }
}

json::Value cache_control_marker(const json::Value* settings) {
  json::Object marker{{"type", "ephemeral"}};
  if (settings != nullptr) {
    const json::Value* ttl = settings->find("ttl");
    if (ttl != nullptr && !ttl->is_null()) marker.insert_or_assign("ttl", *ttl);
  }
  return marker;
}

}  // namespace brelm::llm
