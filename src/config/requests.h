// Argument records of the RPC methods that hand in settings entries.
//
// Read from the JSON value of the call's `args` (serde::from_value): an
// object by its keys (others ignored), or an array holding the members in
// order. The entries inside go through the same declarations as the
// settings file, so both roads accept the same values and give the same
// messages; the handlers put "invalid args: " before a reading error.
#pragma once

#include <string>
#include <tuple>

#include "config/llm.h"
#include "config/mcp.h"
#include "serde/serde.h"

namespace brelm::config {

// `llm/connections/upsert`.
struct RoutesUpsertRequest {
  ProviderProfile provider{};
};

// `mcp/upsert`.
struct McpUpsertRequest {
  std::string name{};
  McpServerConfig config{};
};

}  // namespace brelm::config

namespace brelm::serde {

template <>
struct Describe<config::RoutesUpsertRequest> {
  static constexpr RecordOpts record{.name = "RoutesUpsertRequest"};
  static constexpr auto fields =
      serde::Fields{field("provider", &config::RoutesUpsertRequest::provider)};
};

template <>
struct Describe<config::McpUpsertRequest> {
  using T = config::McpUpsertRequest;
  static constexpr RecordOpts record{.name = "McpUpsertRequest"};
  static constexpr auto fields = serde::Fields{field("name", &T::name), field("config", &T::config)};
};

}  // namespace brelm::serde
