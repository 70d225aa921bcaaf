// The two shapes in which providers list their models, and their decoding
// into ModelInfo records.
//
//   "openrouter"  {"data":[{"id","name","context_length",
//                  "top_provider":{"max_completion_tokens"},
//                  "reasoning_efforts":[..],"input_modalities":[..]}]}
//                 also serves plain OpenAI-style lists (only "id" set)
//   "quassivar"   the maker's hosted service: {"data":[{"id","name",
//                  "context_length","max_output_tokens",
//                  "max_completion_tokens","architecture":{..},
//                  "reasoning":{"supported_efforts","mandatory"}}]}
//
// Every entry becomes exactly one model, in the provider's order, with fixed
// defaults for what the entry leaves out. Pure functions; nothing logs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "config/llm.h"
#include "json/value.h"
#include "serde/serde.h"

namespace brelm::routes::model_fetcher::dialects {

using config::Modality;
using ModelList = std::vector<config::ModelInfo>;

inline constexpr std::string_view kOpenRouter = "openrouter";
inline constexpr std::string_view kQuassivar = "quassivar";

// The list of `reply` in `dialect`, or a one-line error: the unknown-dialect
// text, or "<dialect> model list parse failed: <reader's description>".
base::Result<ModelList, std::string> decode(std::string_view dialect, json::Value reply);

// "text" and "image" (exact) map to their modality, other strings are
// dropped, as is a modality outside `allowed`; duplicates are kept.
std::vector<Modality> modalities_from_strings(const std::optional<std::vector<std::string>>& strings,
                                              const std::vector<Modality>& allowed);

// One effort per string: id and name the string, no wire value.
std::vector<config::ReasoningEffort> efforts_from_strings(const std::vector<std::string>& strings);

// ---- reply records ------------------------------------------------------------

namespace openrouter {
struct WireTopProvider {
  std::optional<std::uint32_t> max_completion_tokens;
};
struct WireModel {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::uint32_t> context_length;
  std::optional<WireTopProvider> top_provider;
  std::optional<std::vector<std::string>> reasoning_efforts;
  std::optional<std::vector<std::string>> input_modalities;
};
}  // namespace openrouter

namespace quassivar {
struct WireArchitecture {
  std::optional<std::vector<std::string>> input_modalities;
  std::optional<std::vector<std::string>> output_modalities;
};
struct WireReasoning {
  std::optional<std::vector<std::string>> supported_efforts;
  std::optional<bool> mandatory;
};
struct WireModel {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::uint32_t> context_length;
  std::optional<std::uint32_t> max_output_tokens;
  std::optional<std::uint32_t> max_completion_tokens;
  std::optional<WireArchitecture> architecture;
  std::optional<WireReasoning> reasoning;
};
}  // namespace quassivar

template <class M>
struct WireEnvelope {
  std::vector<M> data;
};

}  // namespace brelm::routes::model_fetcher::dialects

namespace brelm::serde {

template <>
struct Describe<routes::model_fetcher::dialects::openrouter::WireTopProvider> {
  using T = routes::model_fetcher::dialects::openrouter::WireTopProvider;
  static constexpr RecordOpts record{.name = "WireTopProvider"};
  static constexpr auto fields = serde::Fields{field("max_completion_tokens", &T::max_completion_tokens)};
};

template <>
struct Describe<routes::model_fetcher::dialects::openrouter::WireModel> {
  using T = routes::model_fetcher::dialects::openrouter::WireModel;
  static constexpr RecordOpts record{.name = "WireModel"};
  static constexpr auto fields = serde::Fields{
      field("id", &T::id),
      field("name", &T::name),
      field("context_length", &T::context_length),
      field("top_provider", &T::top_provider),
      field("reasoning_efforts", &T::reasoning_efforts),
      field("input_modalities", &T::input_modalities),
  };
};

template <>
struct Describe<routes::model_fetcher::dialects::quassivar::WireArchitecture> {
  using T = routes::model_fetcher::dialects::quassivar::WireArchitecture;
  static constexpr RecordOpts record{.name = "WireArchitecture"};
  static constexpr auto fields = serde::Fields{
      field("input_modalities", &T::input_modalities),
      field("output_modalities", &T::output_modalities),
  };
};

template <>
struct Describe<routes::model_fetcher::dialects::quassivar::WireReasoning> {
  using T = routes::model_fetcher::dialects::quassivar::WireReasoning;
  static constexpr RecordOpts record{.name = "WireReasoning"};
  static constexpr auto fields = serde::Fields{
      field("supported_efforts", &T::supported_efforts),
      field("mandatory", &T::mandatory),
  };
};

template <>
struct Describe<routes::model_fetcher::dialects::quassivar::WireModel> {
  using T = routes::model_fetcher::dialects::quassivar::WireModel;
  static constexpr RecordOpts record{.name = "WireModel"};
  static constexpr auto fields = serde::Fields{
      field("id", &T::id),
      field("name", &T::name),
      field("context_length", &T::context_length),
      field("max_output_tokens", &T::max_output_tokens),
      field("max_completion_tokens", &T::max_completion_tokens),
      field("architecture", &T::architecture),
      field("reasoning", &T::reasoning),
  };
};

template <class M>
struct Describe<routes::model_fetcher::dialects::WireEnvelope<M>> {
  using T = routes::model_fetcher::dialects::WireEnvelope<M>;
  static constexpr RecordOpts record{.name = "WireEnvelope"};
  static constexpr auto fields = serde::Fields{field("data", &T::data).defaulted()};
};

}  // namespace brelm::serde
