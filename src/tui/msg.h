// The terminal UI's two vocabularies: everything that happens to the
// application arrives as one AppMsg on the application channel, and the
// reducer answers each with exactly one Effect, an instruction only the
// event loop carries out (mostly by starting a background task, whose
// result comes back as another AppMsg).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/value.h"
#include "term/event.h"
#include "tui_client/client_frame.h"

namespace brelm::tui {

// A prompt queued on the server for a session.
struct QueuedPrompt {
  std::string item_id;
  std::string text;
  // It waits for the user (the turn it was queued behind was
  // interrupted): only the user's send starts it.
  bool waiting = false;
  friend bool operator==(const QueuedPrompt&, const QueuedPrompt&) = default;
};

struct AppMsg {
  // One terminal input event as the input thread read it.
  struct Terminal {
    term::Event event;
    friend bool operator==(const Terminal&, const Terminal&) = default;
  };
  // The input thread's polling failed; it has ended.
  struct InputClosed {
    friend bool operator==(const InputClosed&, const InputClosed&) = default;
  };
  // One frame of a followed stream.
  struct Frame {
    tui_client::ClientFrame frame;
    friend bool operator==(const Frame&, const Frame&) = default;
  };
  // The connection was seen down, or the frame channel ended.
  struct Disconnected {
    friend bool operator==(const Disconnected&, const Disconnected&) = default;
  };
  // Every 100 ms.
  struct Tick {
    friend bool operator==(const Tick&, const Tick&) = default;
  };
  // A background task's failure, as text.
  struct Notice {
    std::string text;
    friend bool operator==(const Notice&, const Notice&) = default;
  };
  // The reply values of "session/list" and "llm/models/list", the id made
  // by "session/create".
  struct Sessions {
    json::Value value;
    friend bool operator==(const Sessions&, const Sessions&) = default;
  };
  struct Models {
    json::Value value;
    friend bool operator==(const Models&, const Models&) = default;
  };
  struct Created {
    std::string session_id;
    friend bool operator==(const Created&, const Created&) = default;
  };
  struct RpcDone {
    std::variant<Sessions, Models, Created> outcome;
    friend bool operator==(const RpcDone&, const RpcDone&) = default;
  };
  // The records of a "session/page" reply (oldest first), with the session
  // the page was asked for: a page that arrives after a switch to another
  // session is dropped.
  struct Page {
    std::string session_id;
    std::vector<json::Value> records;
    bool has_more = true;  // the server holds records older than these
    friend bool operator==(const Page&, const Page&) = default;
  };
  // The connection is back; the session is followed on a new stream.
  struct Reconnected {
    uint64_t follow_stream = 0;
    friend bool operator==(const Reconnected&, const Reconnected&) = default;
  };
  struct Followed {
    std::string session_id;
    uint64_t stream_id = 0;
    friend bool operator==(const Followed&, const Followed&) = default;
  };
  struct FollowFailed {
    std::string session_id;
    std::string error;
    friend bool operator==(const FollowFailed&, const FollowFailed&) = default;
  };
  // The reconnect task is about to wait `delay_ms` before its attempt
  // number `attempt`; `server_exit` tells how the server process ended
  // when it has ("was killed by signal 9 (KILL)").
  struct ReconnectAttempt {
    uint32_t attempt = 1;
    uint64_t delay_ms = 0;
    std::optional<std::string> server_exit;
    friend bool operator==(const ReconnectAttempt&, const ReconnectAttempt&) = default;
  };
  // The model list as the loop read it at its start: whether any provider
  // offers a model.
  struct ModelList {
    json::Value value;
    friend bool operator==(const ModelList&, const ModelList&) = default;
  };
  // A prompt the server did not take: its text (as typed) goes back to
  // the input line, the error to the notice.
  struct PromptFailed {
    std::string text;
    std::string error;
    friend bool operator==(const PromptFailed&, const PromptFailed&) = default;
  };
  // A waiting prompt the server did not start: it waits for the user
  // again, the error goes to the notice.
  struct WaitingNotSent {
    std::string session_id;
    std::string item_id;
    std::string error;
    friend bool operator==(const WaitingNotSent&, const WaitingNotSent&) = default;
  };

  std::variant<Terminal, InputClosed, Frame, Disconnected, Tick, Notice, RpcDone, Page,
               Reconnected, Followed, FollowFailed, ReconnectAttempt, PromptFailed, ModelList, WaitingNotSent>
      value;
};

struct Effect {
  struct None {
    friend bool operator==(const None&, const None&) = default;
  };
  // Leave the event loop.
  struct Quit {
    friend bool operator==(const Quit&, const Quit&) = default;
  };
  // "session/cancel" of the current session.
  struct Cancel {
    friend bool operator==(const Cancel&, const Cancel&) = default;
  };
  // "session/prompt" (queue mode) with the text as typed.
  struct Send {
    std::string text;
    friend bool operator==(const Send&, const Send&) = default;
  };
  // "session/answer-question" with the value the question dialog built.
  struct Answer {
    std::string question_id;
    json::Value answer;
    friend bool operator==(const Answer&, const Answer&) = default;
  };
  // "session/approve": allow without a reason, deny with one.
  struct Approve {
    std::string approval_id;
    std::optional<std::string> deny_reason;
    friend bool operator==(const Approve&, const Approve&) = default;
  };
  struct ListSessions {
    friend bool operator==(const ListSessions&, const ListSessions&) = default;
  };
  struct ListModels {
    friend bool operator==(const ListModels&, const ListModels&) = default;
  };
  // Make another session current and follow it.
  struct SwitchSession {
    std::string session_id;
    friend bool operator==(const SwitchSession&, const SwitchSession&) = default;
  };
  // "session/select-model" with "provider/model".
  struct SelectModel {
    std::string model;
    friend bool operator==(const SelectModel&, const SelectModel&) = default;
  };
  // "session/rename" of the current session.
  struct Rename {
    std::string title;
    friend bool operator==(const Rename&, const Rename&) = default;
  };
  // "session/create"; its id comes back as RpcDone with Created.
  struct NewSession {
    friend bool operator==(const NewSession&, const NewSession&) = default;
  };
  // "session/page" backward from the oldest loaded record.
  struct LoadOlder {
    friend bool operator==(const LoadOlder&, const LoadOlder&) = default;
  };
  // "session/cancel-question": the question dismissed without an answer.
  struct DismissQuestion {
    std::string question_id;
    friend bool operator==(const DismissQuestion&, const DismissQuestion&) = default;
  };
  // A waiting prompt the user sends ("session/update-queue", send): it
  // leaves the server's queue as a turn of its own, the others still
  // waiting there. One no longer queued (another client took it) is no
  // error.
  struct SendWaiting {
    std::string item_id;
    friend bool operator==(const SendWaiting&, const SendWaiting&) = default;
  };
  // The waiting prompts taken out of the server's queue.
  struct DropQueued {
    std::vector<std::string> item_ids;
    friend bool operator==(const DropQueued&, const DropQueued&) = default;
  };

  std::variant<None, Quit, Cancel, Send, Answer, Approve, ListSessions, ListModels,
               SwitchSession, SelectModel, Rename, NewSession, LoadOlder, DismissQuestion, SendWaiting,
               DropQueued>
      value;
  friend bool operator==(const Effect&, const Effect&) = default;
};

inline Effect no_effect() { return Effect{Effect::None{}}; }

}  // namespace brelm::tui
