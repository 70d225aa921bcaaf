// URL texts that may appear in logs.
#pragma once

#include <string>
#include <string_view>

namespace brelm::mcp_client {

// `url` cut at its first "#", then at its first "?": a server URL may carry
// an API key in its query, which must not reach a log line. No parsing or
// normalisation.
std::string strip_query_and_fragment(std::string_view url);

}  // namespace brelm::mcp_client
