// The readers of the unions a log line holds, over the line source: the
// only place they are compiled (see line_source.h).
#include "serde/serde.h"
#include "session_log/internal/line_source.h"

namespace brelm::serde {

using session_log::internal::LineSource;

template <>
Status Codec<protocol::message::ContentBlock>::read<LineSource>(
    LineSource& s, protocol::message::ContentBlock& out) {
  if (s.text_blocks_only()) {
    auto passed = s.skip_unless_text_block();
    if (!passed) return Fail(std::move(passed).error());
    if (*passed) {
      out.value = protocol::message::ReasoningData{};
      return {};
    }
  }
  if (s.reads_unions_directly()) return read_union(s, out);
  auto c = s.buffer();
  if (!c) return Fail(std::move(c).error());
  // A line source's errors carry no position to add (fail() keeps them).
  ContentSource cs(*c, null_text_of(s), /*consume=*/true);
  return read_union(cs, out);
}

template Status read_union(LineSource& s, protocol::content::ContentBlock& out);
template Status read_union(LineSource& s, protocol::source::MessageSource& out);
BRELM_SERDE_RECORD_READERS(, LineSource);
BRELM_SERDE_UNION_READERS(, LineSource);

}  // namespace brelm::serde
