// Everything the terminal UI shows, in one value owned by the event loop.
// Only the reducer (reducer.h) changes it, one message at a time; the
// drawing reads it and fills the `view` figures after each frame. No
// locking: one task owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "tui/composer.h"
#include "tui/modal.h"
#include "tui/msg.h"
#include "tui/transcript.h"

namespace brelm::tui {

// The assistant reply being streamed, one attempt at a time.
struct LiveStream {
  std::string attempt_id;  // the attempt whose chunks are taken ("" when the start had none)
  std::string text;
  std::string reasoning;
  std::optional<int64_t> first_chunk_at;  // the server's milliseconds
  std::optional<int64_t> last_chunk_at;
  uint64_t chars = 0;  // Unicode scalar values of text and reasoning
  friend bool operator==(const LiveStream&, const LiveStream&) = default;
};

struct Connected {
  friend bool operator==(const Connected&, const Connected&) = default;
};
struct Reconnecting {
  uint32_t attempt = 1;
  uint64_t delay_ms = 0;                   // the wait before this attempt
  std::optional<std::string> server_exit = std::nullopt;  // how the server process ended, once it has
  friend bool operator==(const Reconnecting&, const Reconnecting&) = default;
};
// After this many attempts the screen says the server is not answering
// and how to leave.
inline constexpr uint32_t kAttemptsBeforeGivingAdvice = 3;
using Connection = std::variant<Connected, Reconnecting>;

// How many lines an item takes at a width (the view's item lines).
using ItemLineCounter = std::size_t (*)(const ChatItem& item, uint16_t width, bool verbose);

// Figures of the last drawing, written by the view after each frame (it
// holds the state for reading only, hence mutable); the reducer keeps a
// scrolled window in place and finds the top of the transcript with them.
// The id the view gives the help dialog in ViewFigures::dialog_id.
inline constexpr std::string_view kHelpDialog = "help";

struct ViewFigures {
  uint16_t width = 0;       // inner width of the transcript; 0 before the first drawing
  std::size_t lines = 0;    // lines of the transcript window's content (T)
  std::size_t height = 0;   // inner height of the transcript (H)
  ItemLineCounter item_lines = nullptr;
  // The last drawing showed the open dialog (a question's or an
  // approval's content, not only its border).
  bool dialog_shown = false;
  // The open approval (or help) dialog as drawn: its id (kHelpDialog for
  // help), its content lines and the rows they had. Its keys scroll by
  // these.
  std::string dialog_id;
  std::size_t dialog_lines = 0;
  std::size_t dialog_rows = 0;
  // What of the approval has been on screen: the ranges of its content
  // lines drawn at `dialog_width` (merged, ascending; a new width lays the
  // lines out anew and starts them again), whether every line was drawn
  // once, and whether its rows hold the tool and the first line of what
  // it acts on at once. "y" allows only a call read to its end in a
  // dialog that can show its head.
  uint16_t dialog_width = 0;
  std::vector<std::pair<std::size_t, std::size_t>> dialog_drawn;
  bool dialog_read = false;
  bool dialog_head_fits = false;
  friend bool operator==(const ViewFigures&, const ViewFigures&) = default;
};


struct AppState {
  AppState(std::string server_url, std::optional<std::string> session_id);

  // A switch to another session (the event loop's part of it): the follow
  // stream is handed back for cancelling, the transcript cleared, the
  // live reply, the turn and a pending page request forgotten.
  std::optional<uint64_t> switch_session(std::string session_id);

  // A picker or help opens over the open dialog; a question or approval
  // it covers waits to be shown again when it closes (and then waits its
  // own pause again).
  void open_overlay(Modal overlay);

  // The server's queue of this session, as the state stream last told it.
  const std::vector<QueuedPrompt>& queued() const;
  // Whether a queued prompt waits for the user, and not sent by them yet.
  bool waits_for_user(const QueuedPrompt& p) const;
  // Prompts wait since an interrupt: nothing starts them but the user.
  bool queue_waits() const;

  std::optional<uint64_t> follow_stream;  // frames of other streams are ignored
  Transcript transcript;
  std::optional<double> context_pressure;  // 0.0 .. 1.0
  std::optional<LiveStream> live;
  // The attempt whose reply was last stored: a late start of it is not
  // drawn again.
  std::optional<std::string> settled_attempt;
  std::string server_url;
  Composer composer;
  // The server's queue of every session, as the state stream told it (the
  // one truth of what is queued and what waits for the user).
  std::map<std::string, std::vector<QueuedPrompt>> queues_of;
  // The user sends this session's waiting prompts, one turn each: the next
  // goes once the turn before it started (sent together, they would run as
  // one turn). The server keeps those not sent yet waiting, so a quit, a
  // crash or a switch in the middle loses none.
  bool sending_waiting = false;
  // The waiting prompts sent, until they leave the server's queue.
  std::vector<std::string> sent_waiting;
  // A failed model call is to be tried again: the live block waits for
  // the retry, it does not stream.
  bool retrying = false;
  // The session's model ("provider/model") as its last model selection
  // named it; none before one is known.
  std::optional<std::string> model;
  bool model_known = false;  // a projection told the session's model (or that it has none)
  // The model a session without its own selection answers with
  // ("provider/model"), as the model list names it.
  std::optional<std::string> default_model;
  // A notice handed to the first screen (the workspace is the home
  // folder): it joins the transcript once the session's history is in,
  // wrapped whole, and stays there.
  std::optional<std::string> first_screen_notice;
  // The model list holds no model to use: nothing can answer until a
  // provider is set up.
  bool no_provider = false;
  // Then, what brings a route to life, as the model list says it: the
  // route llm.default names, else the only route that waits for its key
  // ("openai-api: set OPENAI_API_API_KEY"); empty when no one route is it.
  std::string provider_remedy;
  // Esc took a draft out of the input line into its history; the hint
  // says how it comes back, until the next key.
  bool draft_cleared = false;
  // The last key that went to the input line (or its transcript keys):
  // a question or approval that opens meanwhile leaves the keys to it
  // while the user goes on typing.
  std::optional<base::SteadyTime> typed_at;
  std::optional<std::string> session_id;
  std::optional<std::string> title;
  std::optional<std::string> notice;
  // Why "y" allowed nothing (a dialog too small, lines never drawn): on the
  // hint line under the dialog until the next key, or until the dialog
  // allows, so that no hint contradicts it.
  std::optional<std::string> refusal;
  std::optional<Modal> modal;
  // Questions and approvals waiting for the open dialog to close, in
  // arrival order; the next opens as soon as no dialog is open.
  std::deque<Modal> waiting_dialogs;
  // The questions and approvals decided in a row while more waited: the
  // open one is the next of the series ("2 of 3").
  std::size_t dialogs_decided = 0;
  // The approvals the current step asked for so far.
  std::size_t step_approvals = 0;
  // Questions and approvals of the sessions switched away from, kept with
  // their session until it is followed again, or until the state stream
  // says nothing waits there any more (settled elsewhere, the turn
  // interrupted): the status line's "a session waits" note goes with them.
  std::map<std::string, std::deque<Modal>> parked_dialogs;
  // What a session waits for from the user, as the state stream last told
  // it: "approval", "answer", or "" for nothing; absent before it told.
  std::map<std::string, std::string> awaiting_of;
  Connection connection = Connected{};
  std::optional<base::SteadyTime> ctrl_c_armed_at;
  std::optional<base::SteadyTime> esc_armed_at;
  std::size_t slash_selected = 0;
  uint64_t tick = 0;
  mutable ViewFigures view;
  std::optional<uint16_t> scroll;  // lines up from the bottom; none follows the newest
  bool busy = false;
  bool verbose = false;
  bool has_older = false;
  bool page_pending = false;  // an older page was asked for and has not come
  bool quit = false;
  bool dirty = true;
  // The next frame clears the terminal and draws every cell (Ctrl+L: a
  // screen another program wrote over is repaired).
  bool redraw_all = false;
  // Ctrl+Z: the loop gives the terminal back and stops the process until
  // the shell continues it.
  bool suspend = false;
  // The session whose own prompts the input history holds.
  std::optional<std::string> history_of;

  friend bool operator==(const AppState&, const AppState&) = default;
};

}  // namespace brelm::tui
