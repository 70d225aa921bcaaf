// Slash commands: lines typed into the composer that begin with "/" are
// commands to the terminal UI itself. While a command name is being typed
// (slash mode: the text starts with "/" and holds no space), a popup lists
// the matching commands; Up and Down move its highlight, Tab completes the
// highlighted name and Enter runs it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tui/msg.h"

namespace brelm::tui {

struct AppState;  // state.h

struct SlashCommand {
  std::string_view name;  // without the slash
  std::string_view args;  // argument hint, "" for none
  std::string description;
};

// The seven commands in table order; built once, read-only afterwards.
const std::vector<SlashCommand>& slash_commands();

// The commands whose name starts with `text` (leading slashes removed),
// compared byte for byte, in table order.
std::vector<const SlashCommand*> filter(std::string_view text);

// The text starts with "/" and no space (U+0020) follows.
bool in_slash_mode(std::string_view text);

std::string_view without_leading_slashes(std::string_view text);

// The notice "unknown command: /<name> (try /help)".
void unknown_command(AppState& state, std::string_view name);

// Runs one command line (its name, optionally a space and an argument; no
// leading slash): sets a notice, opens help or quits, or returns the
// effect the event loop carries out.
Effect run_slash_command(AppState& state, std::string_view line);

// Tab: in slash mode, the highlighted command's name and a space replace
// the composer's text, the cursor at its end; the input history stays.
void complete_slash(AppState& state);

}  // namespace brelm::tui
