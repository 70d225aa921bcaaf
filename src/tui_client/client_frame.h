// ClientFrame: one inbound frame of one multiplexer stream, as the
// terminal UI's backend client delivers it to the application.
#pragma once

#include <cstdint>

#include "json/value.h"

namespace brelm::tui_client {

struct ClientFrame {
  uint64_t stream_id = 0;  // the frame's own "stream_id"
  json::Value frame;       // the whole frame as received (an object), "stream_id" included
  friend bool operator==(const ClientFrame&, const ClientFrame&) = default;
};

}  // namespace brelm::tui_client
