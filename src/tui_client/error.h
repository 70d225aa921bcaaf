// ClientError: the failures of the terminal UI's client. Each layer's own
// words stay apart from the cause they wrap: a notice on screen shows
// `text` alone ("auth failed: launch token rejected (401)"), while the
// program's last message prints the whole chain.
#pragma once

#include <chrono>
#include <string>
#include <utility>

namespace brelm::tui_client {

struct ClientError {
  std::string text;   // this layer's message
  std::string cause;  // the chain of what went wrong below; empty when none

  ClientError() = default;
  explicit ClientError(std::string t, std::string c = {})
      : text(std::move(t)), cause(std::move(c)) {}

  // `text`, then ": " and the cause when there is one.
  std::string chain() const { return cause.empty() ? text : text + ": " + cause; }
  // This error as the cause of a new one with its own text.
  ClientError wrap(std::string outer) const { return ClientError(std::move(outer), chain()); }

  friend bool operator==(const ClientError&, const ClientError&) = default;
};

// A deadline as error texts give it: "10s", or "300ms" when it is no
// whole number of seconds (tests run with short ones).
inline std::string deadline_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace brelm::tui_client
