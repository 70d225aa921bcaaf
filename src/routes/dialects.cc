/*
 * Turns one provider's JSON model list into ModelInfo records. decode picks the wire record type
 * from the dialect name, decode_as has serde read the reply into that type, and the matching
 * convert overload fills each ModelInfo. A further dialect needs its own wire record, a convert
 * overload, a branch in decode and its name in the error text there.
 */
#include "routes/dialects.h"

#include <fmt/format.h>

#include <algorithm>

namespace brelm::routes::model_fetcher::dialects {

namespace {

constexpr std::uint32_t kDefaultContextWindow = 128000;
constexpr std::uint32_t kDefaultMaxTokens = 4096;

// Keeps a model from ending up with no modality: an absent list, or one whose strings were all
// dropped, becomes text only.
std::vector<Modality> or_text(std::vector<Modality> m) {
  if (m.empty()) m.push_back(Modality::kText);
  return m;
}

config::ModelInfo convert(openrouter::WireModel w) {
  config::ModelInfo m;
  // The id is copied here when there is no name, so this must run before the next line moves it;
  // swapped, an unnamed model would take its name from a moved-from string.
  m.name = w.name ? std::move(*w.name) : w.id;
  m.id = std::move(w.id);
  m.context_window = w.context_length.value_or(kDefaultContextWindow);
  m.max_tokens = w.top_provider && w.top_provider->max_completion_tokens
                     ? *w.top_provider->max_completion_tokens
                     : kDefaultMaxTokens;
  m.input_modalities =
      or_text(modalities_from_strings(w.input_modalities, {Modality::kText, Modality::kImage}));
  m.output_modalities = {Modality::kText};
  if (w.reasoning_efforts) m.reasoning_efforts = efforts_from_strings(*w.reasoning_efforts);
  return m;
}

config::ModelInfo convert(quassivar::WireModel w) {
  config::ModelInfo m;
  m.name = w.name ? std::move(*w.name) : w.id;
  m.id = std::move(w.id);
  m.context_window = w.context_length.value_or(kDefaultContextWindow);
  // Presence decides, not size: max_output_tokens wins over max_completion_tokens, and a reported
  // 0 is kept rather than replaced by 4096.
  m.max_tokens = w.max_output_tokens       ? *w.max_output_tokens
                 : w.max_completion_tokens ? *w.max_completion_tokens
                                           : kDefaultMaxTokens;
  static const std::optional<std::vector<std::string>> kNone;
  const auto& in = w.architecture ? w.architecture->input_modalities : kNone;
  const auto& out = w.architecture ? w.architecture->output_modalities : kNone;
  m.input_modalities = or_text(modalities_from_strings(in, {Modality::kText, Modality::kImage}));
  // Only text is allowed out, so ["image"] filters to nothing and or_text makes it text.
  m.output_modalities = or_text(modalities_from_strings(out, {Modality::kText}));
  if (w.reasoning && w.reasoning->supported_efforts) {
    std::vector<std::string> efforts = *w.reasoning->supported_efforts;
    // A model whose reasoning can be switched off offers that first.
    if (!efforts.empty() && !w.reasoning->mandatory.value_or(false)) {
      // With mandatory absent, ["low","high"] becomes ["off","low","high"]; with mandatory true it
      // stays as it is.
      efforts.insert(efforts.begin(), "off");
    }
    m.reasoning_efforts = efforts_from_strings(efforts);
  }
  return m;
}

// The convert overloads must be declared above this template: the wire types live in nested
// namespaces, so argument-dependent lookup would not find one declared below.
template <class M>
base::Result<ModelList, std::string> decode_as(std::string_view dialect, json::Value reply) {
  auto envelope = serde::from_value<WireEnvelope<M>>(std::move(reply));
  if (!envelope) {
    return base::Fail(fmt::format("{} model list parse failed: {}", dialect, envelope.error().display()));
  }
  ModelList out;
  out.reserve(envelope->data.size());
  for (M& w : envelope->data) out.push_back(convert(std::move(w)));
  return out;
}

}  // namespace

std::vector<Modality> modalities_from_strings(const std::optional<std::vector<std::string>>& strings,
                                              const std::vector<Modality>& allowed) {
  std::vector<Modality> out;
  if (!strings) return out;
  for (const std::string& s : *strings) {
    std::optional<Modality> m;
    if (s == "text") m = Modality::kText;
    if (s == "image") m = Modality::kImage;
    if (m && std::find(allowed.begin(), allowed.end(), *m) != allowed.end()) out.push_back(*m);
  }
  return out;
}

std::vector<config::ReasoningEffort> efforts_from_strings(const std::vector<std::string>& strings) {
  std::vector<config::ReasoningEffort> out;
  out.reserve(strings.size());
  for (const std::string& s : strings) out.push_back({s, s, std::nullopt});
  return out;
}

base::Result<ModelList, std::string> decode(std::string_view dialect, json::Value reply) {
  if (dialect == kOpenRouter) return decode_as<openrouter::WireModel>(kOpenRouter, std::move(reply));
  if (dialect == kQuassivar) return decode_as<quassivar::WireModel>(kQuassivar, std::move(reply));
  return base::Fail(fmt::format("unknown models dialect '{}' (known: openrouter, quassivar)", dialect));
}

}  // namespace brelm::routes::model_fetcher::dialects
