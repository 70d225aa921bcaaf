// The route's model list applied around a model call: the model-selection
// check, the reasoning effort's wire value, the default "off" level, and the
// Anthropic prompt-cache marker. Ids are compared byte for byte.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "config/llm.h"
#include "json/value.h"
#include "llm/error.h"
#include "llm/request.h"

namespace brelm::llm {

using ModelList = std::vector<config::ModelInfo>;

// The first model of `models` with this id, or nullptr.
const config::ModelInfo* find_model(const ModelList& models, std::string_view id);

// Fails with ModelUnavailable for a model not in the list, and with
// InvalidRequest for an effort the model does not offer.
base::Result<void, LlmError> check_model_selection(std::string_view provider,
                                                   std::string_view model,
                                                   const std::optional<std::string>& effort,
                                                   const ModelList& models);

// The value to send for `effort`: the level's wire value when it has one;
// otherwise nothing for "off" and the effort id itself for anything else.
std::optional<std::string> wire_effort(const ModelList& models, std::string_view model,
                                       std::string_view effort);

// For a request without a reasoning choice, selects the model's "off"
// level: the word "off" itself under zai thinking, else the level's wire
// value (nothing changes when the level has none).
void apply_default_off_effort(const ModelList& models, LlmRequest& request, bool zai_thinking);

// {"type": "ephemeral"}, plus "ttl" copied from `settings` when it holds a
// non-null "ttl" (a marker never carries "ttl": null).
json::Value cache_control_marker(const json::Value* settings);

}  // namespace brelm::llm
