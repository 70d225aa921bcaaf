// JSON forms of the configuration records: the settings entries a client
// sees or hands in (ProviderProfile, ModelInfo, ModelSelection, the MCP
// server entries) and the RPC argument records of requests.h.
//
// Each reader and writer is instantiated once, beside the code that already
// expands the same mapping (llm.cc, mcp.cc, documents.cc), for the records
// listed there; a type that is not listed fails to link. Code and
// tests that read or write these records as JSON call these instead of
// expanding the mapper in their own translation unit (one expansion of a
// profile or an MCP entry costs seconds of compile time).
#pragma once

#include <string>
#include <string_view>

#include "json/value.h"
#include "serde/error.h"

namespace brelm::config {

// From a JSON value (a call's `args`): an object by its keys, or an array
// of the members in declared order.
template <class T>
serde::Result<T> read_json_value(const json::Value& v);

// From JSON text holding exactly one value, errors with line and column.
template <class T>
serde::Result<T> read_json_text(std::string_view text);

// From YAML text holding exactly one value (a settings entry on its own).
template <class T>
serde::Result<T> read_yaml_text(std::string_view text);

// Compact JSON text, members in declared order.
template <class T>
std::string write_json(const T& v);

}  // namespace brelm::config
