/*
 * Routes a model's stream through a markup healer, with text and reasoning going to separate
 * scanners so that markup is not joined across them. Other chunks pass at once, even ahead of text
 * still held. The first Finish chunk or flush(), whichever comes first, drains both scanners, and
 * finished_ keeps that from happening twice.
 */
#include "llm/markup.h"

#include "base/utf8.h"

namespace brelm::llm::markup {

std::vector<StreamChunk> DsmlHealer::text(std::string_view delta) {
  return text_.push(delta, false);
}

std::vector<StreamChunk> DsmlHealer::reasoning(std::string_view delta) {
  return reasoning_.push(delta, false);
}

std::vector<StreamChunk> DsmlHealer::finish() {
  std::vector<StreamChunk> out = text_.push({}, true);
  for (StreamChunk& chunk : reasoning_.push({}, true)) out.push_back(std::move(chunk));
  return out;
}

std::unique_ptr<MarkupHealer> healer_for_model(std::string_view model) {
  std::string lowered(model);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lowered.find("deepseek") == std::string::npos) return nullptr;
  return std::make_unique<DsmlHealer>();
}

std::vector<StreamChunk> HealingFilter::push(StreamChunk chunk) {
  std::vector<StreamChunk> out;
  if (healer_ == nullptr) {
    out.push_back(std::move(chunk));
    return out;
  }
  if (const auto* text = chunk.get_if<StreamChunk::Text>()) return healer_->text(text->text);
  if (const auto* r = chunk.get_if<StreamChunk::Reasoning>()) return healer_->reasoning(r->text);
  if (chunk.get_if<StreamChunk::Finish>() != nullptr && !finished_) {
    // A second Finish chunk is then passed on alone, and a later flush() returns nothing.
    finished_ = true;
    out = healer_->finish();
  }
  out.push_back(std::move(chunk));
  return out;
}

std::vector<StreamChunk> HealingFilter::flush() {
  if (healer_ == nullptr || finished_) return {};
  finished_ = true;
  return healer_->finish();
}

}  // namespace brelm::llm::markup
