// Guards against a turn that loops without progress.
//
// RepeatTracker notices the model asking for the same batch of tool calls
// (names and compact argument texts, compared exactly, in order) step
// after step. At the first configured count it asks for a short reminder,
// at every later configured count for a detailed one that lists the
// calls. A steered message resets it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brelm::agent {

// (tool name, arguments as compact JSON text)
using CallKey = std::pair<std::string, std::string>;

class RepeatTracker {
 public:
  // Records the batch of this step; the reminder text when one is due.
  std::optional<std::string> observe(std::vector<CallKey> batch,
                                     const std::vector<uint32_t>& thresholds,
                                     uint64_t argument_limit);
  // Forgets the previous batch: the next one counts 1.
  void reset();
  uint32_t count() const { return count_; }

 private:
  std::optional<std::vector<CallKey>> previous_;
  uint32_t count_ = 0;
};

// `text` itself when it fits in `limit` bytes; else its head, cut back to a
// UTF-8 character boundary, then "… (+N more bytes)".
std::string shorten_arguments(std::string_view text, uint64_t limit);

}  // namespace brelm::agent
