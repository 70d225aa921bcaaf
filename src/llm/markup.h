// Healing of tool calls that a model wrote as text markup.
//
// A HealingFilter sits between an adapter's stream and the caller's chunk
// callback for one model call. With a healer (healer_for_model() picks one
// for models known to leak markup), answer text and reasoning pass through
// the healer, which holds back what may become markup and replaces markup
// by tool calls or a note for the model; every other chunk passes as is.
// Without a healer every chunk passes unchanged.
//
// Usage: push() every chunk in stream order and hand on what it returns;
// call flush() once after the adapter's stream() returned (success or
// failure) and hand on its chunks too. A filter belongs to one call and one
// task; it is not thread-safe.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "llm/dsml.h"
#include "llm/stream.h"

namespace brelm::llm::markup {

class MarkupHealer {
 public:
  virtual ~MarkupHealer() = default;
  virtual std::vector<StreamChunk> text(std::string_view delta) = 0;
  virtual std::vector<StreamChunk> reasoning(std::string_view delta) = 0;
  // Everything still held: the text channel's chunks, then the reasoning's.
  virtual std::vector<StreamChunk> finish() = 0;
};

// The healer of DSML markup, one scanner per channel.
class DsmlHealer final : public MarkupHealer {
 public:
  std::vector<StreamChunk> text(std::string_view delta) override;
  std::vector<StreamChunk> reasoning(std::string_view delta) override;
  std::vector<StreamChunk> finish() override;

 private:
  dsml::DsmlScanner text_{MarkupChannel::kText};
  dsml::DsmlScanner reasoning_{MarkupChannel::kReasoning};
};

// A DsmlHealer when the model id contains "deepseek" (ASCII case ignored),
// else none.
std::unique_ptr<MarkupHealer> healer_for_model(std::string_view model);

class HealingFilter {
 public:
  explicit HealingFilter(std::unique_ptr<MarkupHealer> healer) : healer_(std::move(healer)) {}

  // The chunks to hand on for `chunk`, in order. A Finish chunk comes last,
  // after everything the healer still held.
  std::vector<StreamChunk> push(StreamChunk chunk);
  // The end of the stream: what the healer still holds, unless a Finish
  // chunk already flushed it. Later calls return nothing.
  std::vector<StreamChunk> flush();

  bool has_healer() const { return healer_ != nullptr; }

 private:
  std::unique_ptr<MarkupHealer> healer_;
  bool finished_ = false;
};

}  // namespace brelm::llm::markup
