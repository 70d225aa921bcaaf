// How the user meets a session, which the system prompt states: a web GUI,
// an app on the server's API, the terminal UI, an SDK host, a headless run;
// or, for a subagent, no user at all but the agent that started it.
#pragma once

#include <cstdint>

namespace brelm::prompt {

// How the user meets the session: what the web-surface section tells the
// model about where its words are shown.
enum class Surface : uint8_t {
  kWebGui,     // `web`: a browser GUI served by this process
  kServerApi,  // `serve`: apps that speak the HTTP/WebSocket API, no GUI
  kTerminal,   // `tui`: the terminal UI (its own `serve` child)
  kSdkHost,    // `stdio`: a program embedding brelm over JSON-RPC
  kHeadless,   // `run`: one prompt from the command line
  kParentAgent,  // a subagent: it answers to the agent that started it
};

}  // namespace brelm::prompt
