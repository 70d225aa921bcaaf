// The ready line: the one JSON line a server writes on stdout once it
// listens, for the process that spawned it (the terminal UI spawns `serve`
// with port 0 and waits for this line to learn where to connect). Written
// compact, keys in this order, followed by a line feed; readers take the
// keys they know.
#pragma once

#include <cstdint>
#include <string>

#include "serde/describe.h"

namespace brelm::protocol {

struct ReadySignal {
  std::string event = "ready";
  std::string host;  // the bound IP address, not the configured host text
  uint32_t pid = 0;
  uint16_t port = 0;  // the bound port, also when 0 was asked for
  std::string token;  // the launch token; empty without authentication
  // "http://host:port/?token=<token>", or "http://host:port" without a
  // token; the token as it is, not percent-encoded.
  std::string url;
  std::string version;
  friend bool operator==(const ReadySignal&, const ReadySignal&) = default;
};

// The ready line as the spawner reads it: `host` and `port` required,
// `pid`, `token` and `url` optional, each at most once and of its own type
// and range; `event`, `version` and any other key are skipped. A line of
// another shape is not the ready line (the child's other output).
struct ReadyLine {
  std::string host;
  uint16_t port = 0;
  uint32_t pid = 0;
  std::string token;
  std::string url;
  friend bool operator==(const ReadyLine&, const ReadyLine&) = default;
};

}  // namespace brelm::protocol

namespace brelm::serde {

template <>
struct Describe<protocol::ReadySignal> {
  using T = protocol::ReadySignal;
  static constexpr RecordOpts record{.name = "ReadySignal"};
  static constexpr auto fields =
      serde::Fields{serde::field("event", &T::event), serde::field("host", &T::host),
                    serde::field("pid", &T::pid),     serde::field("port", &T::port),
                    serde::field("token", &T::token), serde::field("url", &T::url),
                    serde::field("version", &T::version)};
};

template <>
struct Describe<protocol::ReadyLine> {
  using T = protocol::ReadyLine;
  static constexpr RecordOpts record{.name = "ReadyLine", .array_form = false};
  static constexpr auto fields = serde::Fields{
      serde::field("host", &T::host),          serde::field("port", &T::port),
      serde::field("pid", &T::pid).defaulted(), serde::field("token", &T::token).defaulted(),
      serde::field("url", &T::url).defaulted()};
};

}  // namespace brelm::serde
