#include "code_protocol/message.h"

#include <vector>

#include "code_protocol/internal/codec.h"
#include "code_protocol/internal/mapping.h"
#include "json/tokenizer.h"
#include "serde/serde.h"

namespace brelm::code_protocol {

namespace {

// Reads a host message straight from its text: the union reader finds
// "type" in the text (so a fault in the tag has a place, like any fault of
// the JSON itself), buffers the other members and builds the variant from
// them. Faults met while building it are left without a place: they concern
// the object as a whole, already read.
class FrameSource : public serde::TextSource {
 public:
  using TextSource::TextSource;
  struct SavePoint {};
  SavePoint save() const { return {}; }
  serde::Error locate_buffered(const SavePoint&, const std::vector<serde::PathStep>&,
                               serde::Error e) const {
    return e;
  }
};

}  // namespace

std::string_view tool_failure_kind_name(ToolFailureKind kind) {
  return serde::Describe<ToolFailureKind>::variants[static_cast<size_t>(kind)].name;
}

std::string_view cell_error_kind_name(CellErrorKind kind) {
  return serde::Describe<CellErrorKind>::variants[static_cast<size_t>(kind)].name;
}

namespace detail {

void append_core_body(std::string& out, const CoreMessage& m) { serde::append_json(out, m); }

serde::Result<HostMessage> parse_host_body(std::string_view body) {
  json::Tokenizer t(body, json::TokenizerOptions{.max_depth = json::kDefaultMaxDepth});
  FrameSource src(t);
  HostMessage out;
  if (auto st = serde::read(src, out); !st) return serde::Fail(std::move(st).error());
  if (auto st = src.finish(); !st) return serde::Fail(std::move(st).error());
  return out;
}

}  // namespace detail

}  // namespace brelm::code_protocol
