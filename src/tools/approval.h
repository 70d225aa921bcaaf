// Approvals: how a tool call that needs the user's consent asks for it.
//
// The pipeline asks the session's ApprovalSink and waits for the answer
// without a time limit. HubApprovalSink (approval_hub.h) is the sink of
// every session the process serves; code mode has its own for the calls of
// a cell. Errors between a waiting call and its answerer are plain texts.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <variant>

#include "async/oneshot.h"
#include "base/result.h"
#include "json/value.h"
#include "protocol/session.h"

namespace brelm::tools {

namespace asio = boost::asio;

// The user's decision, delivered to the waiting call.
struct ApprovalResponse {
  struct Allow {
    friend bool operator==(const Allow&, const Allow&) = default;
  };
  struct Deny {
    std::string reason;  // shown to the model in the denial result
    friend bool operator==(const Deny&, const Deny&) = default;
  };
  std::variant<Allow, Deny> decision;

  static ApprovalResponse allow() { return {Allow{}}; }
  static ApprovalResponse deny(std::string reason) { return {Deny{std::move(reason)}}; }
  bool is_allow() const { return std::holds_alternative<Allow>(decision); }
  // "allow" or "deny": the outcome the settle callback is told.
  std::string_view outcome() const { return is_allow() ? "allow" : "deny"; }
  friend bool operator==(const ApprovalResponse&, const ApprovalResponse&) = default;
};

// The notice a sink queues for the approval consumer, which registers it
// with the hub and shows it to the session's clients.
struct PendingApproval {
  std::string approval_id;  // a fresh v4 UUID, 36 characters
  std::optional<std::string> session_id;
  std::string tool_name;
  json::Value arguments;
  std::optional<protocol::ApprovalSource> source;  // present for a code cell's call
  async::OneshotSender<ApprovalResponse> responder;
  std::string kept_place = {};  // SecurityDecision::kept_place; empty for none
};

// The answer, or why none came ("approval reply dropped", ...).
using ApprovalResult = base::Result<ApprovalResponse, std::string>;

// Thread-safe; many calls may wait at once. `arguments` stays alive until
// the returned awaitable has completed. Dropping a waiting request
// withdraws it.
class ApprovalSink {
 public:
  virtual ~ApprovalSink() = default;
  // The same as request_with_source without a source.
  virtual asio::awaitable<ApprovalResult> request(std::optional<std::string> session_id,
                                                  std::string tool_name,
                                                  const json::Value& arguments);
  // `kept_place`: what the call reaches that only the user changes
  // (SecurityDecision::kept_place), for the dialog to say; empty for none.
  virtual asio::awaitable<ApprovalResult> request_with_source(
      std::optional<std::string> session_id, std::string tool_name, const json::Value& arguments,
      std::optional<protocol::ApprovalSource> source, std::string kept_place) = 0;
};

}  // namespace brelm::tools
