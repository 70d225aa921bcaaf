// The prompt sections that depend on the deployment: one guidance section
// per registered tool family, so that the model is told only about tools
// it really has, and the section saying how the user meets the session
// (a web GUI and its address, the terminal UI, an SDK host, ...).
//
// Both run once per registry build, right after the registry is made
// (tool guidance first), and write every section with replace_section, so
// a rerun over the same registry replaces rather than duplicates. Neither
// can fail.
#pragma once

#include <functional>
#include <string_view>

#include "prompt/registry.h"
#include "prompt/surface.h"
#include "tools/agent_services.h"
#include "tools/registry.h"

namespace brelm::prompt {

// Whether a tool of this name is registered; only presence matters.
using ToolPresence = std::function<bool(std::string_view name)>;

// `provider_search`: the provider runs web search itself; `delegation`:
// whether subagents run in the background by default, how a background
// one runs, and whether a background job's end is announced.
void register_tool_guidance(SystemPrompt& prompt, const ToolPresence& has_tool,
                            bool provider_search, tools::DelegationModes delegation);

// The same, with presence taken from the tool registry (ToolRegistry::get).
void register_tool_guidance(SystemPrompt& prompt, const tools::ToolRegistry& registry,
                            bool provider_search, tools::DelegationModes delegation);

// Fills the web-surface section for `surface` (replacing what it held);
// `url` is the GUI's address (kWebGui only; left out when empty).
void register_surface(SystemPrompt& prompt, Surface surface, std::string_view url = {});

}  // namespace brelm::prompt
