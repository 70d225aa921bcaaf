// Fuzz entry point for the conversation records: whatever a reader accepts
// must be written back as a line that reads to the same record and is
// written back byte for byte (so no accepted input can make a writer emit a
// line that a reader later rejects). The first byte picks the record
// (conversation records, SDK frames, session summaries, the multiplexer's
// stream frames, the RPC envelope) and the input road;
// the rest is the JSON text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/content.h"
#include "protocol/message.h"
#include "protocol/sdk.h"
#include "protocol/source.h"
#include "protocol/web.h"
#include "protocol/session_requests.h"
#include "protocol/web_api.h"
#include "serde/serde.h"

namespace {

using namespace brelm;

template <class T>
void round_trip(std::string_view text, bool buffered) {
  serde::Result<T> r = serde::Fail(serde::Error("unread"));
  if (buffered) {
    auto c = json::Content::parse(text);
    if (!c) return;
    r = serde::from_content<T>(std::move(*c));
  } else {
    r = serde::from_json_text<T>(text);
  }
  if (!r) return;
  const std::string line = serde::to_json(*r);
  auto again = serde::from_json_text<T>(line);
  if (!again) std::abort();
  if (serde::to_json(*again) != line) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t pick = data[0];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const bool buffered = (pick & 0x80) != 0;
  switch (pick & 0xf) {
    case 0: round_trip<protocol::message::Message>(text, buffered); break;
    case 1: round_trip<protocol::content::ContentBlock>(text, buffered); break;
    case 2: round_trip<protocol::source::MessageSource>(text, buffered); break;
    case 3: round_trip<protocol::ToolResultData>(text, buffered); break;
    case 5: round_trip<protocol::sdk::JsonRpcFrame>(text, buffered); break;
    case 6: round_trip<protocol::SessionSummary>(text, buffered); break;
    case 8: round_trip<protocol::StreamOpen>(text, buffered); break;
    case 9: round_trip<protocol::RpcRequest>(text, buffered); break;
    case 10: round_trip<protocol::SessionFollowRequest>(text, buffered); break;
    default: round_trip<protocol::message::ContentBlock>(text, buffered); break;
  }
  return 0;
}
