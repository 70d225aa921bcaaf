// The mapper's readers and writers of the code-mode messages, compiled
// once in message.cc. For frame.cc; everyone else uses frame.h.
#pragma once

#include <string>
#include <string_view>

#include "code_protocol/message.h"
#include "serde/error.h"

namespace brelm::code_protocol::detail {

// Appends the compact JSON body of `m`: keys in declared order, "type"
// first.
void append_core_body(std::string& out, const CoreMessage& m);

// Reads one host message from its JSON text (see decode_host_message).
serde::Result<HostMessage> parse_host_body(std::string_view body);

}  // namespace brelm::code_protocol::detail
