/*
 * Runs messages through reduce() and checks the state, the effect and the redraw flag that come
 * out. The first test is a table: a state is set up, copied, and the copy changed by hand into
 * what must result, so a case names just the differences and an unwanted change elsewhere shows up
 * too. Small builders turn sequence numbers and JSON snippets into stream frames. The later tests
 * keep one state through many steps, because there the effect of each step, and what the step
 * before left behind, is the point. The clock is a ManualClock that no test moves.
 */
#include "tui/reducer.h"

#include <gtest/gtest.h>

#include <functional>

#include "tui/test_support.h"

namespace brelm::tui {
namespace {

using term::KeyCode;
using test::char_msg;
using test::code_msg;
using test::frame_msg;
using test::js;

// The data is pasted in as it stands, so it must be valid JSON by itself. The time follows from
// the number, 5 giving 5000, so two calls with the same arguments give the same event;
// expectations rely on that when they rebuild an event a frame carried.
std::string event_json(uint64_t seq, std::string_view type, std::string_view data = "{}") {
  return "{\"seq\":" + std::to_string(seq) + ",\"time\":" + std::to_string(1000 * seq) +
         ",\"type\":\"" + std::string(type) + "\",\"data\":" + std::string(data) + "}";
}
// The stream number goes in twice, as the frame's stream and as stream_id in its JSON, so the two
// agree in these frames.
AppMsg event_frame(uint64_t stream, uint64_t seq, std::string_view type, std::string_view data = "{}") {
  return frame_msg(stream, R"({"type":"event","stream_id":)" + std::to_string(stream) +
                               ",\"event\":" + event_json(seq, type, data) + "}");
}
// Here the JSON carries no stream_id: the stream is known by the number handed to frame_msg alone.
// The attempt a frame belongs to is named inside the inner object.
AppMsg stream_frame(uint64_t stream, std::string_view inner) {
  return frame_msg(stream, R"({"type":"assistant-stream","frame":)" + std::string(inner) + "}");
}
// The numbers are taken as text so that a case can pass what is no number, such as "x" with its
// quotes. The result is the value of a "projections" member, which itself holds a "projections"
// object and a cursor; snapshots and projections frames both take it in this form.
std::string pressure(std::string_view tokens, std::string_view window) {
  return R"({"projections":{"contextPressure":{"pressureTokens":)" + std::string(tokens) +
         R"(,"contextWindow":)" + std::string(window) + "}},\"cursor\":1}";
}

// Both payloads are used on two sides: pasted into the records a case sends, and parsed into the
// dialog it expects. A change to one of them therefore changes both together.
constexpr std::string_view kQuestion =
    R"({"question_id":"q1","questions":[{"id":"a","question":"Which?","options":[{"label":"x"}]}]})";
// The settling events in the table name this approval by its id "a1"; with another id here they
// would settle nothing.
constexpr std::string_view kApproval = R"({"approval_id":"a1","tool_name":"bash","arguments":{"c":1}})";

// The parsed result is dereferenced without a check, so the constant must stay a payload that
// from_payload accepts.
Modal question_dialog() { return Modal{Modal::Question{*QuestionModal::from_payload(js(kQuestion))}}; }
Modal approval_dialog() { return Modal{Modal::Approval{*ApprovalModal::from_payload(js(kApproval))}}; }
// The same as the first approval its step asked for.
Modal first_of_step() {
  // Expected where an approval comes as a live event. One read from a snapshot's records is
  // expected as the plain approval_dialog(), without the number.
  Modal m = approval_dialog();
  std::get<Modal::Approval>(m.value).dialog.in_step = 1;
  return m;
}

// What the set-up state turns into after the messages: the whole state
// compared (dirty apart), the last message's effect and redraw.
struct ReduceCase {
  // Shown with each failed check, as the whole table runs inside one test.
  std::string_view name;
  // Runs before the expected state is copied, so what it sets is part of both sides.
  std::function<void(AppState&)> setup;
  std::vector<AppMsg> msgs;
  // The effect of the last message alone; effects of the messages before it are not looked at.
  Effect want;
  // Applied to a copy of the set-up state, not to a blank one: it states changes, and what it
  // leaves out must have stayed as it was.
  std::function<void(AppState&)> expect;
  // Whether the last message set dirty. A case that changes the state and ends with a dropped
  // frame therefore says false.
  bool redraw = true;
};

// A state following stream 1 of session s1, loaded up to event 4.
void following(AppState& s) {
  s.follow_stream = 1;
  // Loading event 4 fixes the last known sequence number, which is why the cases number their new
  // events from 5.
  s.transcript.apply_snapshot(js(R"({"records":[)" + event_json(4, "turn-end") + "]}"));
}

// The view's line count, two lines an item.
std::size_t two_lines(const ChatItem&, uint16_t, bool) { return 2; }

TEST(ReducerTest, FramesAndMessages) {
  // For cases whose messages must leave the state as it was set up.
  const auto same = [](AppState&) {};
  std::vector<ReduceCase> cases;

  // ---- which frames are taken -------------------------------------------------------
  cases.push_back({"frames of another stream are dropped", following,
                   {event_frame(2, 5, "turn-start")}, no_effect(), same, false});
  // An outcome frame, a type that is a number, an object with no members, and an array. The state
  // must survive all four, while the redraw flag speaks for the array, the last of them.
  cases.push_back({"frames without a string type, empty or not objects are dropped", following,
                   {frame_msg(1, R"({"ok":true,"stream_id":1,"value":null})"),
                    frame_msg(1, R"({"type":7})"), frame_msg(1, "{}"), frame_msg(1, "[1]")},
                   no_effect(), same, false});
  cases.push_back({"unknown frame types are dropped", following, {frame_msg(1, R"({"type":"jobs"})")},
                   no_effect(), same, false});
  // Four items give two entries. The two text parts of the first are joined by a line break into
  // "a\nb"; the item without an item_id gets an empty id; the image without text and the bare
  // string leave no entry.
  cases.push_back({"queue frames count from any stream, for this session only", following,
                   {frame_msg(9, R"({"type":"queue","session_id":"s1","items":[)"
                                 R"({"item_id":"i1","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]},)"
                                 R"({"content":[{"type":"image"}]},"junk",)"
                                 R"({"content":[{"type":"text","text":"c"}]}]})"),
                    frame_msg(9, R"({"type":"queue","session_id":"s2","items":[]})")},
                   no_effect(), [](AppState& s) {
                     // Every session's, for a switch.
                     s.queues_of = {{"s1", {{"i1", "a\nb"}, {"", "c"}}}, {"s2", {}}};
                   }});
  cases.push_back({"a baseline gives this session's queue", following,
                   {frame_msg(7, R"({"type":"baseline","value":{"queues":{"s1":[)"
                                 R"({"content":[{"type":"text","text":"q"}],"waiting":true}],"s2":[]}}})")},
                   no_effect(), [](AppState& s) {
                     // The third value is the item's waiting flag. The item has no item_id, so its
                     // id is empty here as well.
                     s.queues_of = {{"s1", {{"", "q", true}}}, {"s2", {}}};
                   }});
  // A session that the baseline does not list is left alone rather than emptied: "kept" survives
  // an empty "queues" object. A redraw is asked for all the same.
  cases.push_back({"a baseline without this session keeps the queue",
                   [](AppState& s) { s.queues_of = {{"s1", {{"k1", "kept"}}}}; },
                   {frame_msg(7, R"({"type":"baseline","value":{"queues":{}}})")}, no_effect(), same});

  // ---- snapshots --------------------------------------------------------------------
  const std::string snap =
      R"({"type":"snapshot","stream_id":3,"header":{"id":"s1","title":"T"},"running":true,)"
      R"("has_more":true,"cursor":2,"projections":)" + pressure("25", "100") +
      R"(,"records":[)" + event_json(1, "user-message",
                                     R"({"message":{"content":[{"type":"text","text":"hi"}]}})") +
      "," + event_json(2, "turn-start") + "]}";
  // The snapshot arrives on stream 3 with no stream known, so 3 becomes the followed one. The
  // turn-end that comes next on stream 4 is then foreign and must be dropped; were it taken, busy
  // would be false at the end.
  cases.push_back({"a snapshot rebuilds the transcript and adopts the stream when none is known",
                   same, {frame_msg(3, snap), event_frame(4, 3, "turn-end")}, no_effect(),
                   [&](AppState& s) {
                     // The whole frame is handed to the transcript, as apply_snapshot finds the
                     // records in it. Since the expectation makes the same call, this case checks
                     // what reduce adds around it, not how records are read.
                     s.transcript.apply_snapshot(js(snap));
                     s.title = "T";
                     s.busy = true;
                     s.has_older = true;
                     s.follow_stream = 3;
                     // 25 tokens of a window of 100.
                     s.context_pressure = 0.25;
                     s.model_known = true;  // the projections name no model
                     // The input history: the session's own prompts.
                     s.composer.history = {"hi"};
                     // Notes whose prompts the input history holds. Pages that come later add
                     // their prompts to the history when this names their session.
                     s.history_of = "s1";
                   },
                   false});
  // The status is read a moment after the log: it may still say running
  // for a turn whose end the records hold, an end never sent again.
  cases.push_back({"a snapshot whose records end the last turn is not running", same,
                   {frame_msg(1, R"({"type":"snapshot","running":true,"records":[)" + event_json(1, "turn-start") +
                                     "," + event_json(2, "turn-end", R"({"reason":"completed"})") + "]}")},
                   no_effect(), [](AppState& s) {
                     s.transcript.apply_snapshot(js(R"({"records":[)" + event_json(1, "turn-start") + "," +
                                                    event_json(2, "turn-end", R"({"reason":"completed"})") + "]}"));
                     // Adopted from the number the frame came with, as this snapshot has no
                     // stream_id of its own.
                     s.follow_stream = 1;
                     s.history_of = "s1";
                   }});
  // A title of 5 is not a string and counts as no title, so "old" goes. In the second snapshot
  // "running" is the string "yes", which does not make the session busy.
  cases.push_back({"a snapshot header without a title clears it; no header keeps it",
                   [](AppState& s) {
                     s.title = "old";
                     s.busy = true;
                   },
                   {frame_msg(1, R"({"type":"snapshot","records":[],"header":{"title":5}})"),
                    frame_msg(1, R"({"type":"snapshot","records":[],"running":"yes"})")},
                   no_effect(), [](AppState& s) {
                     // Called once for each snapshot that arrives, since the transcript keeps
                     // count of its changes and the whole of it is compared.
                     s.transcript.apply_snapshot(js("{}"));
                     s.transcript.apply_snapshot(js("{}"));
                     s.title.reset();
                     s.busy = false;
                     s.follow_stream = 1;
                     s.history_of = "s1";
                   }});
  // Approval a0 is asked for in record 3 and settled in record 4, so it neither opens nor waits.
  // Of the two left, the question comes first in the records and opens, and a1 waits behind it.
  cases.push_back({"a snapshot opens the questions and approvals still pending",
                   [](AppState& s) { s.follow_stream = 1; },
                   {frame_msg(1, R"({"type":"snapshot","records":[)" +
                                     event_json(1, "assistant-message", "{\"user_question\":" + std::string(kQuestion) + "}") + "," +
                                     event_json(2, "assistant-message", "{\"approval_request\":" + std::string(kApproval) + "}") + "," +
                                     event_json(3, "assistant-message",
                                                R"({"approval_request":{"approval_id":"a0"}})") + "," +
                                     event_json(4, "assistant-message",
                                                R"({"approval_request_settled":{"approval_id":"a0","outcome":"allow"}})") +
                                     "]}")},
                   no_effect(), [](AppState& s) {
                     s.transcript.apply_snapshot(js("{}"));
                     // The four records add no items, yet they move the transcript's bounds to 1
                     // and 4 and its revision by four. Setting these by hand states that nothing
                     // else of the transcript changed.
                     s.transcript.last_seq = 4;
                     s.transcript.oldest_seq = 1;
                     s.transcript.revision += 4;
                     s.modal = question_dialog();
                     s.waiting_dialogs = {approval_dialog()};
                     s.history_of = "s1";
                   }});
  // The running attempt is given without an id, so the live reply has the empty one, and the chunk
  // with an empty attempt_id belongs to it. Its text goes on the end of what the snapshot held.
  cases.push_back({"a snapshot taken mid-reply shows the reply so far, and its chunks after it",
                   [](AppState& s) { s.history_of = "s1"; },
                   {frame_msg(1, R"({"type":"snapshot","running":true,"records":[],"assistant_stream":)"
                                 R"({"active_attempt":{"turn":1,"step":1,"started_after_seq":0,"text":"Half )"
                                 R"(a reply","reasoning":"why"}}})"),
                    stream_frame(1, R"({"type":"chunk","attempt_id":"","time":5,"chunk":{"type":"text-delta","text":" more"}})")},
                   no_effect(), [](AppState& s) {
                     s.transcript.apply_snapshot(js("{}"));
                     s.busy = true;
                     s.follow_stream = 1;
                     // The last number counts the characters of text and reasoning together: 17
                     // for "Half a reply more" and 3 for "why" make 20. Both times are 5, since
                     // the snapshot brought none and the chunk is the first to carry one.
                     s.live = LiveStream{"", "Half a reply more", "why", 5, 5, 20};
                   }});
  // The snapshot is the newer word: an assistant_stream without an active attempt means that no
  // reply is being written, so the live text held from before must go.
  cases.push_back({"a snapshot without a reply in flight ends a stale one",
                   [](AppState& s) {
                     s.history_of = "s1";
                     s.live = LiveStream{"a", "stale", "", std::nullopt, std::nullopt, 5};
                   },
                   {frame_msg(1, R"({"type":"snapshot","records":[],"assistant_stream":{}})")}, no_effect(),
                   [](AppState& s) {
                     s.transcript.apply_snapshot(js("{}"));
                     s.follow_stream = 1;
                     s.live.reset();
                   }});
  // Both frames come on stream 9 while stream 1 is followed, so this frame type is not tied to the
  // followed stream either. The session_id decides instead, and "Other" must not become the title.
  cases.push_back({"a title projection of the state stream names this session only", following,
                   {frame_msg(9, R"({"type":"projection","session_id":"s2","key":"title","value":"Other","seq":3})"),
                    frame_msg(9, R"({"type":"projection","session_id":"s1","key":"title","value":"Renamed","seq":4})")},
                   no_effect(), [](AppState& s) { s.title = "Renamed"; }});

  // ---- events -----------------------------------------------------------------------
  cases.push_back({"turn start and end", following,
                   {event_frame(1, 5, "turn-start"), stream_frame(1, R"({"type":"start","attempt_id":"5-1"})"),
                    event_frame(1, 6, "turn-end")},
                   no_effect(), [](AppState& s) {
                     s.transcript.apply_event(js(event_json(5, "turn-start")), false);
                     s.transcript.apply_event(js(event_json(6, "turn-end")), false);
                     // No stored message came for the attempt, so the end of the turn closes it
                     // and keeps its id. The live reply is gone and busy is false again, which is
                     // how following() left them, so neither needs a line here.
                     s.settled_attempt = "5-1";
                   }});
  // The second start names the attempt that the stored message has just closed. If it opened a
  // live reply, the text "t" would stand on the screen twice, stored and live. settled_attempt is
  // what tells the late start from a new one; the chunk after it then finds no live reply to join.
  cases.push_back({"a start of an attempt whose reply is stored comes too late: nothing is drawn", following,
                   {event_frame(1, 5, "turn-start"), stream_frame(1, R"({"type":"start","attempt_id":"5-1"})"),
                    event_frame(1, 6, "assistant-message", R"({"message":{"content":[{"type":"text","text":"t"}]}})"),
                    stream_frame(1, R"({"type":"start","attempt_id":"5-1"})"),
                    stream_frame(1, R"({"type":"chunk","attempt_id":"5-1","chunk":{"type":"text-delta","text":"t"}})")},
                   no_effect(), [](AppState& s) {
                     s.transcript.apply_event(js(event_json(5, "turn-start")), false);
                     s.transcript.apply_event(js(event_json(6, "assistant-message",
                                                            R"({"message":{"content":[{"type":"text","text":"t"}]}})")),
                                              false);
                     // Still set, because the turn has started and no turn-end has come; the
                     // stored message ends the reply, not the turn.
                     s.busy = true;
                     s.settled_attempt = "5-1";
                   },
                   false});
  // Event 5 is known by its number when it comes again, so nothing of it is applied. Taken a
  // second time, it would close attempt "x", which started after it. The expectation applies the
  // event once for the same reason.
  cases.push_back({"a repeated turn-end cannot clear a newer live reply", following,
                   {event_frame(1, 5, "turn-end"), stream_frame(1, R"({"type":"start","attempt_id":"x"})"),
                    event_frame(1, 5, "turn-end")},
                   no_effect(), [](AppState& s) {
                     s.transcript.apply_event(js(event_json(5, "turn-end")), false);
                     s.live = LiveStream{"x", "", "", std::nullopt, std::nullopt, 0};
                   },
                   false});
  cases.push_back({"a rename sets the title", following,
                   {event_frame(1, 5, "session-rename", R"({"title":"New"})")}, no_effect(),
                   [](AppState& s) {
                     // Applied without its data: the transcript takes nothing from the new title,
                     // which is kept in the state beside it.
                     s.transcript.apply_event(js(event_json(5, "session-rename")), false);
                     s.title = "New";
                   }});
  cases.push_back({"the deletion of this session shows; another's does not", following,
                   {event_frame(1, 5, "session-deleted", R"({"session_id":"s2"})"),
                    event_frame(1, 6, "session-deleted", R"({"session_id":"s1"})")},
                   no_effect(), [](AppState& s) {
                     // The event about s2 still moves the transcript on to number 5. Skipping it
                     // altogether would leave the transcript behind the stream, so just the error
                     // line depends on the session named.
                     s.transcript.apply_event(js(event_json(5, "session-deleted")), false);
                     s.transcript.apply_event(js(event_json(6, "session-deleted")), false);
                     s.transcript.push_error("session deleted");
                   }});
  // The echo reads "hi" and the stored message "  hi ". The blanks around the text must not count
  // when the two are matched, or the prompt would stand there twice, once as echo and once as
  // stored.
  cases.push_back({"the server's user message settles a blank-padded prompt's echo",
                   [](AppState& s) {
                     following(s);
                     s.transcript.push_echo("hi");
                   },
                   {event_frame(1, 5, "user-message",
                                R"({"message":{"content":[{"type":"text","text":"  hi "}]}})")},
                   no_effect(), [](AppState& s) {
                     s.transcript.apply_event(js(event_json(5, "user-message",
                                                            R"({"message":{"content":[{"type":"text","text":"  hi "}]}})")),
                                              false);
                     s.transcript.settle_echo("hi");
                   }});
  // Events of the type "assistant-message" carry different things, and the type alone does not say
  // that the reply is complete. These two hold no "message", so the live reply with its text and
  // times must stay.
  cases.push_back({"first tokens and usage keep the live reply; the stored message ends it",
                   [](AppState& s) {
                     following(s);
                     s.live = LiveStream{"x", "t", "", 1, 2, 1};
                   },
                   {event_frame(1, 5, "assistant-message", R"({"first_token":{"at_ms":1}})"),
                    event_frame(1, 6, "assistant-message", R"({"usage":{}})")},
                   no_effect(), [](AppState& s) {
                     // The made-up type "x" serves because the transcript should take no more from
                     // these events than from a type it does not know. Some expectations below use
                     // it in the same way.
                     s.transcript.apply_event(js(event_json(5, "x")), false);
                     s.transcript.apply_event(js(event_json(6, "x")), false);
                   }});
  cases.push_back({"the stored assistant message ends the live reply",
                   [](AppState& s) {
                     following(s);
                     s.live = LiveStream{"x", "t", "", 1, 2, 1};
                   },
                   {event_frame(1, 5, "assistant-message",
                                R"({"message":{"content":[{"type":"text","text":"t"}]}})")},
                   no_effect(), [](AppState& s) {
                     s.transcript.apply_event(js(event_json(5, "assistant-message",
                                                            R"({"message":{"content":[{"type":"text","text":"t"}]}})")),
                                              false);
                     // From here the stored item shows the text, so the live copy must go. Its id
                     // "x" is kept, which lets a start frame for it that comes late be refused.
                     s.live.reset();
                     s.settled_attempt = "x";
                   }});
  // One event can bring two dialogs and just one can be open, so the order in which they are
  // looked for decides which. The approval must end up waiting and not be lost.
  cases.push_back({"a question and an approval in one event: the question first, the approval after",
                   following,
                   {event_frame(1, 5, "assistant-message",
                                "{\"user_question\":" + std::string(kQuestion) +
                                    ",\"approval_request\":" + std::string(kApproval) + "}")},
                   no_effect(), [](AppState& s) {
                     s.transcript.apply_event(js(event_json(5, "x")), false);
                     s.modal = question_dialog();
                     s.waiting_dialogs = {first_of_step()};
                     // The first approval of the step, counted as it arrives; its dialog carries
                     // the same number in in_step.
                     s.step_approvals = 1;
                   }});
  // An arriving approval does not push aside what the user has open, and the key they press next
  // still goes to the picker. A picker that arrives over a question goes the other way, as a case
  // below shows.
  cases.push_back({"an approval under an open picker waits; the picker stays",
                   [](AppState& s) {
                     following(s);
                     s.modal = Modal{Modal::ModelPicker{PickerModal{}}};
                   },
                   {event_frame(1, 5, "assistant-message", "{\"approval_request\":" + std::string(kApproval) + "}")},
                   no_effect(), [](AppState& s) {
                     s.transcript.apply_event(js(event_json(5, "x")), false);
                     s.waiting_dialogs = {first_of_step()};
                     s.step_approvals = 1;
                   }});
  // No frame arrives here: the key that closes the picker must itself look for a waiting dialog.
  // Otherwise the approval would stay unseen until some later message.
  cases.push_back({"a waiting approval opens when the picker closes",
                   [](AppState& s) {
                     following(s);
                     s.modal = Modal{Modal::ModelPicker{PickerModal{}}};
                     s.waiting_dialogs = {approval_dialog()};
                   },
                   {code_msg(KeyCode::kEsc)}, no_effect(), [](AppState& s) {
                     s.modal = approval_dialog();
                     s.waiting_dialogs.clear();
                   }});
  // The approval is found by its id among the waiting dialogs, and the question behind it moves
  // up. It does not open, because the help is still on the screen.
  cases.push_back({"an approval settled elsewhere stops waiting",
                   [](AppState& s) {
                     following(s);
                     s.modal = Modal{Modal::Help{}};
                     s.waiting_dialogs = {approval_dialog(), question_dialog()};
                   },
                   {event_frame(1, 5, "assistant-message",
                                R"({"approval_request_settled":{"approval_id":"a1","outcome":"allow"}})")},
                   no_effect(), [](AppState& s) {
                     s.transcript.apply_event(js(event_json(5, "x")), false);
                     s.waiting_dialogs = {question_dialog()};
                   }});
  // The same event as above, but now it hits the dialog that is open. Closing it has to go on to
  // open the next one, just as closing by a key does.
  cases.push_back({"the shown approval settled elsewhere closes; the next dialog opens",
                   [](AppState& s) {
                     following(s);
                     s.modal = approval_dialog();
                     s.waiting_dialogs = {question_dialog()};
                   },
                   {event_frame(1, 5, "assistant-message",
                                R"({"approval_request_settled":{"approval_id":"a1","outcome":"allow"}})")},
                   no_effect(), [](AppState& s) {
                     s.transcript.apply_event(js(event_json(5, "x")), false);
                     s.modal = question_dialog();
                     s.waiting_dialogs.clear();
                   }});
  cases.push_back({"an error frame adds its message, or a default", following,
                   {frame_msg(1, R"({"type":"error","code":"c","message":"boom"})"),
                    frame_msg(1, R"({"type":"error","message":3})")},
                   no_effect(), [](AppState& s) {
                     s.transcript.push_error("boom");
                     // A message that is the number 3 is not a string and gives way to the default
                     // text, so an error is told even when its frame cannot be read in full.
                     s.transcript.push_error("stream error");
                   }});

  // ---- projections and the live reply ------------------------------------------------
  cases.push_back({"pressure is clamped to 0..1", following,
                   {frame_msg(1, "{\"type\":\"projections\",\"projections\":" + pressure("170", "100") + "}")},
                   no_effect(), [](AppState& s) {
                     // 170 of 100 would be 1.7.
                     s.context_pressure = 1.0;
                     // Set by projections that name no model too: having heard that there is none
                     // is told apart from having heard nothing yet.
                     s.model_known = true;
                   }});
  cases.push_back({"pressure below zero is 0", following,
                   {frame_msg(1, "{\"type\":\"projections\",\"projections\":" + pressure("-20", "100") + "}")},
                   no_effect(), [](AppState& s) {
                     // -20 of 100 would be -0.2.
                     s.context_pressure = 0.0;
                     s.model_known = true;
                   }});
  cases.push_back({"projections name the session's model, or that it has none", following,
                   {frame_msg(1, R"({"type":"projections","projections":{"projections":{"modelSelection":)"
                                 R"({"provider":"p","model":"m"}},"cursor":1}})")},
                   no_effect(), [](AppState& s) {
                     s.model = "p/m";
                     s.model_known = true;
                   }});
  // The string "x" is no token count, and a window of 0 cannot be divided by. In both cases the
  // 0.5 known from before stays instead of being cleared. The redraw flag speaks for the second
  // frame, by which time model_known is already set.
  cases.push_back({"projections without a readable pressure change nothing",
                   [](AppState& s) {
                     following(s);
                     s.context_pressure = 0.5;
                   },
                   {frame_msg(1, "{\"type\":\"projections\",\"projections\":" + pressure("\"x\"", "100") + "}"),
                    frame_msg(1, "{\"type\":\"projections\",\"projections\":" + pressure("5", "0") + "}")},
                   no_effect(), [](AppState& s) { s.model_known = true; }, false});
  // The first time stays at 100, while the last one follows the newest frame: it was 150 and is
  // emptied by "late", which is no number. The count is 3, two characters of "hé" and one of "r";
  // counted in UTF-8 bytes it would be 4.
  cases.push_back({"chunks grow the live reply and move its times", following,
                   {stream_frame(1, R"({"type":"start","attempt_id":"1-1"})"),
                    stream_frame(1, R"({"type":"chunk","attempt_id":"1-1","time":100,"chunk":{"type":"reasoning-delta","text":"r"}})"),
                    stream_frame(1, R"({"type":"chunk","attempt_id":"1-1","time":150,"chunk":{"type":"text-delta","text":"hé"}})"),
                    stream_frame(1, R"({"type":"chunk","attempt_id":"1-1","time":"late"})")},
                   no_effect(), [](AppState& s) { s.live = LiveStream{"1-1", "hé", "r", 100, std::nullopt, 3}; }});
  // An empty attempt_id must not pass for a match when there is no live reply at all, and a chunk
  // alone does not start one.
  cases.push_back({"a chunk without a live reply is dropped", following,
                   {stream_frame(1, R"({"type":"chunk","attempt_id":"","chunk":{"text":"x"}})")},
                   no_effect(), same, false});
  // A chunk without an attempt_id counts as having the empty id. That differs from "a" here, but
  // would match a reply taken from a snapshot that gave no id.
  cases.push_back({"chunks of another attempt are dropped (no id is the empty one)",
                   [](AppState& s) {
                     following(s);
                     s.live = LiveStream{"a", "", "", std::nullopt, std::nullopt, 0};
                   },
                   {stream_frame(1, R"({"type":"chunk","attempt_id":"b","chunk":{"text":"x"}})"),
                    stream_frame(1, R"({"type":"chunk","chunk":{"text":"x"}})")},
                   no_effect(), same, false});
  // Clearing the text at this point would leave a gap on the screen until the stored message
  // arrives, and that message, or the end of the turn, is what closes the live reply.
  cases.push_back({"an end frame only redraws; the text stays",
                   [](AppState& s) {
                     following(s);
                     s.live = LiveStream{"a", "t", "", std::nullopt, std::nullopt, 1};
                   },
                   {stream_frame(1, R"({"type":"end","attempt_id":"a"})")}, no_effect(), same});

  // ---- other messages ---------------------------------------------------------------
  cases.push_back({"a loss enters reconnecting once; the reconnect task counts the attempts",
                   same,
                   {AppMsg{AppMsg::Disconnected{}}, AppMsg{AppMsg::Disconnected{}},
                    AppMsg{AppMsg::ReconnectAttempt{2, 1000, std::nullopt}}},
                   no_effect(), [](AppState& s) { s.connection = Reconnecting{2, 1000, std::nullopt}; }});
  // Both reports give the same reason and the error line is pushed for the first alone, while the
  // connection takes the numbers of the last, 3 and 2000. Without this, each further attempt would
  // add the same line to the transcript.
  cases.push_back({"a server process that ended is told once, with the way out",
                   [](AppState& s) { s.connection = Reconnecting{}; },
                   {AppMsg{AppMsg::ReconnectAttempt{2, 1000, "was killed by signal 9 (KILL)"}},
                    AppMsg{AppMsg::ReconnectAttempt{3, 2000, "was killed by signal 9 (KILL)"}}},
                   no_effect(), [](AppState& s) {
                     s.connection = Reconnecting{3, 2000, "was killed by signal 9 (KILL)"};
                     s.transcript.push_error(
                         "the server process was killed by signal 9 (KILL). This session cannot go on here: "
                         "quit with Ctrl+C twice; `brelm tui -c` resumes it with a new server.");
                   }});
  // The state starts out connected, and a late report must not turn it back to reconnecting.
  cases.push_back({"an attempt reported after the reconnection changes nothing", same,
                   {AppMsg{AppMsg::ReconnectAttempt{4, 1000, std::nullopt}}}, no_effect(), same, false});
  cases.push_back({"a prompt the server refused goes back to the input line", [](AppState& s) {
                     s.transcript.push_echo("hello");
                   },
                   {AppMsg{AppMsg::PromptFailed{" hello", "session/prompt: busy (session/agent-busy)"}}},
                   no_effect(), [](AppState& s) {
                     s.transcript.settle_echo("hello");
                     // Put back as it was typed, with its leading blank, although the echo it is
                     // matched with reads "hello". The echo goes, since the prompt never became
                     // part of the session.
                     s.composer.insert_str(" hello");
                     s.notice = "session/prompt: busy (session/agent-busy)";
                   }});
  cases.push_back({"reconnected: connected on the new stream",
                   [](AppState& s) { s.connection = Reconnecting{3}; },
                   {AppMsg{AppMsg::Reconnected{8}}}, no_effect(), [](AppState& s) {
                     s.connection = Connected{};
                     // Has to change together with the connection: as long as the old stream
                     // counted as the followed one, the frames of stream 8 would be dropped as
                     // another stream's.
                     s.follow_stream = 8;
                   }});
  // The counter moves on even so; what is spared is the drawing, as nothing on an idle screen
  // depends on it.
  cases.push_back({"a tick on an idle screen does not redraw", same, {AppMsg{AppMsg::Tick{}}},
                   no_effect(), [](AppState& s) { s.tick = 1; }, false});
  cases.push_back({"a tick while busy redraws", [](AppState& s) { s.busy = true; },
                   {AppMsg{AppMsg::Tick{}}}, no_effect(), [](AppState& s) { s.tick = 1; }});
  // The state stays on s1. reduce() asks for the switch through the effect, and the state changes
  // when switch_session is called.
  cases.push_back({"a created session is switched to, nothing else", same,
                   {AppMsg{AppMsg::RpcDone{AppMsg::Created{"s9"}}}}, Effect{Effect::SwitchSession{"s9"}},
                   same, false});
  // The picker takes the screen at once, so the question it covers has to be put with the waiting
  // dialogs or it could no longer be answered.
  cases.push_back({"a session list opens the picker over a question, which waits",
                   [](AppState& s) { s.modal = question_dialog(); },
                   {AppMsg{AppMsg::RpcDone{AppMsg::Sessions{js(R"({"items":[{"session_id":"s2"}]})")}}}},
                   no_effect(), [](AppState& s) {
                     // An entry without a title is listed as "untitled", and the first entry is
                     // the selected one.
                     s.modal = Modal{Modal::SessionPicker{PickerModal{{{"s2", "untitled"}}, 0}}};
                     s.waiting_dialogs = {question_dialog()};
                   }});
  // The picker that gives way is dropped, not kept waiting: nothing is lost with it, unlike a
  // question or an approval that still needs its answer.
  cases.push_back({"a model list replaces another picker",
                   [](AppState& s) { s.modal = Modal{Modal::SessionPicker{PickerModal{}}}; },
                   {AppMsg{AppMsg::RpcDone{AppMsg::Models{js(R"({"groups":[{"id":"p","models":[{"id":"m"}]}]})")}}}},
                   no_effect(), [](AppState& s) {
                     s.modal = Modal{Modal::ModelPicker{PickerModal{{{"p/m", "m"}}, 0}}};
                   }});
  // A page request that fails is reported by a notice like this one. If the flag stayed set, it
  // would stand for a request that is already over.
  cases.push_back({"a notice shows and ends a pending page request",
                   [](AppState& s) { s.page_pending = true; },
                   {AppMsg{AppMsg::Notice{"session/page failed: x (y)"}}}, no_effect(), [](AppState& s) {
                     s.notice = "session/page failed: x (y)";
                     s.page_pending = false;
                   }});
  cases.push_back({"a follow result of another session is dropped", same,
                   {AppMsg{AppMsg::Followed{"s2", 5}}, AppMsg{AppMsg::FollowFailed{"s2", "no"}}},
                   no_effect(), same, false});
  // Failing to follow changes no stream: the 5 from the first message stays and the second adds
  // its notice.
  cases.push_back({"the current session's follow result counts", same,
                   {AppMsg{AppMsg::Followed{"s1", 5}}, AppMsg{AppMsg::FollowFailed{"s1", "no"}}},
                   no_effect(), [](AppState& s) {
                     s.follow_stream = 5;
                     s.notice = "no";
                   }});
  cases.push_back({"the end of the input thread quits", same, {AppMsg{AppMsg::InputClosed{}}},
                   Effect{Effect::Quit{}}, [](AppState& s) {
                     s.notice = "input thread died \u2014 exiting";
                     // The flag in the state and the Quit effect go together; the case checks
                     // both.
                     s.quit = true;
                   }});

  // ---- pages ------------------------------------------------------------------------
  const std::vector<json::Value> older = {
      js(event_json(1, "user-message", R"({"message":{"content":[{"type":"text","text":"old"}]}})")),
      js(event_json(2, "assistant-message", R"({"message":{"content":[{"type":"text","text":"reply"}]}})"))};
  // The pending flag stays set as well, since the page does not answer the request this session is
  // waiting for.
  cases.push_back({"a page of another session is dropped", [](AppState& s) { s.page_pending = true; },
                   {AppMsg{AppMsg::Page{"s0", older}}}, no_effect(), same, false});
  cases.push_back({"a page goes in front; a scrolled view keeps its place",
                   [](AppState& s) {
                     following(s);
                     s.page_pending = true;
                     // Two below the largest 16-bit value. The page adds two items of two lines
                     // each, and 65533 + 4 = 65537 would wrap around to 1 in sixteen bits,
                     // throwing the view to the other end.
                     s.scroll = 65533;
                     // Width and line counter are what reduce needs to measure the new items; with
                     // them it can move the view by the height of what was put in front.
                     s.view.width = 40;
                     s.view.item_lines = two_lines;
                   },
                   {AppMsg{AppMsg::Page{"s1", older}}}, no_effect(), [&](AppState& s) {
                     s.transcript.prepend_page(older);
                     s.page_pending = false;
                     s.scroll = 65535;  // 4 lines more, saturated
                   }});
  const std::vector<json::Value> middle = {
      js(event_json(7, "user-message", R"({"message":{"content":[{"type":"text","text":"seventh"}]}})"))};
  cases.push_back({"a page's prompts go before the session's input history; older history stays known",
                   [](AppState& s) {
                     following(s);
                     s.has_older = true;
                     // Without this the page's prompts are not added: in the case above it is
                     // unset, and "old" does not appear in the input history.
                     s.history_of = "s1";
                     s.composer.history = {"newer"};
                   },
                   {AppMsg{AppMsg::Page{"s1", middle}}}, no_effect(), [&](AppState& s) {
                     s.transcript.prepend_page(middle);
                     // The oldest prompt comes first, so an earlier page goes to the front.
                     // has_older stays true because the page begins at event 7 and does not say
                     // that it is the last.
                     s.composer.history = {"seventh", "newer"};
                   }});
  // This page reaches down to event 1, and nothing can come before that, so the history ends here
  // without the page saying so.
  cases.push_back({"the first record, or a page that says so, ends the older history",
                   [](AppState& s) {
                     following(s);
                     s.has_older = true;
                   },
                   {AppMsg{AppMsg::Page{"s1", older}}}, no_effect(), [&](AppState& s) {
                     s.transcript.prepend_page(older);
                     s.has_older = false;
                   }});
  // An empty page has no first record to judge by, so its own flag, false for nothing more, has to
  // end the history.
  cases.push_back({"an empty last page ends it too", [](AppState& s) {
                     following(s);
                     s.has_older = true;
                     s.page_pending = true;
                   },
                   {AppMsg{AppMsg::Page{"s1", {}, false}}}, no_effect(), [&](AppState& s) {
                     s.transcript.prepend_page({});
                     s.has_older = false;
                     s.page_pending = false;
                   }});
  // The page and the line counter are those that moved the scrolled view by four lines above. Here
  // scroll is 0, and it must stay 0 so that the view keeps to the newest lines.
  cases.push_back({"a page while following leaves the view alone",
                   [](AppState& s) {
                     s.view.width = 40;
                     s.view.item_lines = two_lines;
                   },
                   {AppMsg{AppMsg::Page{"s1", older}}}, no_effect(),
                   [&](AppState& s) { s.transcript.prepend_page(older); }});

  base::ManualClock clock;
  // Not const, because the messages are moved out of the case when they are handed to reduce.
  for (ReduceCase& c : cases) {
    AppState s("http://127.0.0.1:1", "s1");
    c.setup(s);
    // Copied after the set-up and before any message, so the two states differ by the messages on
    // one side and by expect on the other.
    AppState want = s;
    c.expect(want);
    Effect last = no_effect();
    for (AppMsg& m : c.msgs) {
      // Cleared before each message, so that the check below speaks for the last message and not
      // for one before it.
      s.dirty = false;
      last = reduce(s, std::move(m), clock);
    }
    EXPECT_EQ(last, c.want) << c.name;
    EXPECT_EQ(s.dirty, c.redraw) << c.name;
    test::expect_same_state(s, want, c.name);
  }
}

// Prompts sent while a turn runs show in the queue, not before the reply
// they wait for; once an interrupt leaves them waiting, the user sends
// them (Enter on an empty line) or drops them (Ctrl+X, into the input
// With no model to use, the one route to name: the one llm.default names,
// else the only one waiting for its key; several, or only a sign-in,
// name none.
TEST(ReducerTest, NoProviderNamesTheRouteToBringToLife) {
  struct Case {
    const char* name;
    std::string failures;
    std::string remedy;
  };
  const std::string key_a = R"({"id":"a-api","remedy":"set A_API_API_KEY"})";
  const std::string key_b = R"({"id":"b-api","remedy":"set B_API_API_KEY"})";
  const std::string sign_in = R"({"id":"c-sub","remedy":"sign in"})";
  // The failures are pasted as a JSON array. An empty remedy means that no route is singled out,
  // which is the result for two keyed routes without a default and for a sign-in alone.
  const Case cases[] = {
      {"the only keyed route", "[" + key_a + "," + sign_in + "]", "a-api: set A_API_API_KEY"},
      {"several", "[" + key_a + "," + key_b + "]", ""},
      {"the configured default among several",
       "[" + key_a + R"(,{"id":"b-api","remedy":"set B_API_API_KEY","configured_default":true}])",
       "b-api: set B_API_API_KEY"},
      {"a sign-in only", "[" + sign_in + "]", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::ManualClock clock;
    AppState s("http://x", "s1");
    reduce(s, AppMsg{AppMsg::ModelList{js(R"({"groups":[],"failures":)" + c.failures + "}")}}, clock);
    // Holds in each of the cases, also where no route is named: having no model to use and knowing
    // a way out of that are kept apart.
    EXPECT_TRUE(s.no_provider);
    EXPECT_EQ(s.provider_remedy, c.remedy);
  }
  // A model to use clears it.
  base::ManualClock clock;
  AppState s("http://x", "s1");
  reduce(s, AppMsg{AppMsg::ModelList{js(R"({"groups":[],"failures":[)" + key_a + "]}")}}, clock);
  // The same state is used again on purpose: the first list has set the flag and the remedy, and
  // one usable model must take back both.
  reduce(s, AppMsg{AppMsg::ModelList{js(R"({"groups":[{"id":"a-api","models":[{"id":"m"}]}],"failures":[]})")}}, clock);
  EXPECT_FALSE(s.no_provider);
  EXPECT_EQ(s.provider_remedy, "");
}

// history), and a new prompt waits in the input line until then.
TEST(ReducerTest, PromptsQueuedDuringATurn) {
  base::ManualClock clock;
  AppState s("http://x", "s1");
  following(s);
  // With the turn running, the prompt typed next is one the server will queue.
  test::run(s, {event_frame(1, 5, "turn-start")}, clock);
  for (char32_t c : std::u32string(U"later")) reduce(s, char_msg(c), clock);
  // A prompt sent during a turn goes out like any other. The state does not hold it back; the
  // queue comes back from the server in a frame of its own.
  EXPECT_EQ(reduce(s, code_msg(KeyCode::kEnter), clock), (Effect{Effect::Send{"later"}}));
  EXPECT_TRUE(test::describe_items(s.transcript).empty());  // no echo before the reply
  const AppMsg queue = frame_msg(9, R"({"type":"queue","session_id":"s1","items":[)"
                                    R"({"item_id":"i1","content":[{"type":"text","text":"later"}]}]})");
  test::run(s, {AppMsg(queue)}, clock);
  // The item has no waiting flag, so it will run by itself after the turn and the user has nothing
  // to do.
  EXPECT_FALSE(s.queue_waits());

  // Interrupted, the server marks the queue waiting: it waits for the
  // user, and a new prompt with it.
  const auto waiting_queue = [](std::string items) {
    return frame_msg(9, R"({"type":"queue","session_id":"s1","items":[)" + items + "]}");
  };
  // Id and text are pasted in without escaping, so they must hold no quotes or backslashes.
  const auto item = [](std::string id, std::string text) {
    return R"({"item_id":")" + id + R"(","waiting":true,"content":[{"type":"text","text":")" + text + R"("}]})";
  };
  test::run(s, {event_frame(1, 6, "turn-end", R"({"reason":"interrupted","turn":1})")}, clock);
  EXPECT_FALSE(s.queue_waits());  // until the server says so
  test::run(s, {waiting_queue(item("i1", "later"))}, clock);
  EXPECT_TRUE(s.queue_waits());
  for (char32_t c : std::u32string(U"new")) reduce(s, char_msg(c), clock);
  // The prompt is held back because one from before the interrupt still waits, and this one would
  // overtake it. The text stays in the input line, and the notice names the two ways on.
  EXPECT_EQ(reduce(s, code_msg(KeyCode::kEnter), clock), no_effect());
  EXPECT_EQ(s.composer.text, "new");
  EXPECT_EQ(s.notice, "a prompt is waiting since the interrupt: Enter on an empty line sends, Ctrl+X drops");
  // Copied here because sending and dropping each use up the waiting queue, and both start from
  // this point.
  AppState dropping = s;
  // Enter on an empty line sends the waiting prompt.
  s.composer = Composer{};
  // The effect names the queued item by its id and not by its text, as the server already holds
  // the prompt.
  EXPECT_EQ(reduce(s, code_msg(KeyCode::kEnter), clock), (Effect{Effect::SendWaiting{"i1"}}));
  // False at once, before any frame from the server: the prompt counts as sent from the moment the
  // effect is returned.
  EXPECT_FALSE(s.queue_waits());
  // Ctrl+X drops them; Up brings the text back.
  EXPECT_EQ(reduce(dropping, char_msg(U'x', term::kControl), clock), (Effect{Effect::DropQueued{{"i1"}}}));
  // Emptied without waiting for the server's next queue frame. The dropped text goes to the newest
  // end of the input history, and the "new" being typed is left in place.
  EXPECT_TRUE(dropping.queued().empty());
  EXPECT_EQ(dropping.composer.text, "new");
  EXPECT_EQ(dropping.composer.history.back(), "later");

  // Sent, each goes as a turn of its own, in order: the first at once,
  // the next once the turn before it started (queued together they would
  // run as one turn). Those not sent stay waiting on the server.
  AppState sending("http://x", "s1");
  following(sending);
  test::run(sending, {waiting_queue(item("a", "one") + "," + item("b", "two") + "," + item("c", "three"))}, clock);
  EXPECT_EQ(reduce(sending, code_msg(KeyCode::kEnter), clock), (Effect{Effect::SendWaiting{"a"}}));
  // The server has not answered yet, and a second Enter must neither send "a" again nor hurry "b"
  // along.
  EXPECT_EQ(reduce(sending, code_msg(KeyCode::kEnter), clock), no_effect());  // on its way already
  // A new prompt meanwhile stays in the input line, and the notice says
  // the sending is under way rather than how to start it.
  for (char32_t c : std::u32string(U"new")) reduce(sending, char_msg(c), clock);
  EXPECT_EQ(reduce(sending, code_msg(KeyCode::kEnter), clock), no_effect());
  EXPECT_EQ(sending.notice,
            "sending the waiting prompts, one turn each (2 to go): this one stays here until they are sent");
  sending.composer = Composer{};
  // The start of the turn for "a" is the sign to send "b": from now on it can no longer be joined
  // to "a" in one turn, and it waits behind the running one.
  EXPECT_EQ(reduce(sending, event_frame(1, 5, "turn-start"), clock), (Effect{Effect::SendWaiting{"b"}}));
  test::run(sending, {waiting_queue(item("b", "two") + "," + item("c", "three"))}, clock);
  // The server's list no longer holds "a", so its mark goes. "b" was sent but is still listed as
  // waiting, and just this mark keeps it from being sent twice.
  EXPECT_EQ(sending.sent_waiting, (std::vector<std::string>{"b"}));
  // The end of a turn sends nothing, as the next prompt already went out when that turn started.
  EXPECT_EQ(reduce(sending, event_frame(1, 6, "turn-end", R"({"reason":"completed","turn":2})"), clock), no_effect());
  EXPECT_EQ(reduce(sending, event_frame(1, 7, "turn-start"), clock), (Effect{Effect::SendWaiting{"c"}}));
  EXPECT_EQ(reduce(sending, event_frame(1, 8, "turn-end", R"({"reason":"completed","turn":3})"), clock), no_effect());
  // The turn of "c" starts and nothing is left to send, which is what ends the sending.
  EXPECT_EQ(reduce(sending, event_frame(1, 9, "turn-start"), clock), no_effect());
  EXPECT_FALSE(sending.sending_waiting);
  // A send the server refused: that prompt waits again, the error told.
  AppState refused("http://x", "s1");
  following(refused);
  test::run(refused, {waiting_queue(item("a", "one"))}, clock);
  EXPECT_EQ(reduce(refused, code_msg(KeyCode::kEnter), clock), (Effect{Effect::SendWaiting{"a"}}));
  // The same as for a sending that succeeds; the refusal below has to undo it.
  EXPECT_FALSE(refused.queue_waits());
  (void)reduce(refused, AppMsg{AppMsg::WaitingNotSent{"s1", "a", "session/update-queue: gone (x)"}}, clock);
  // The queue frame from before still lists "a" as waiting, so taking back its sent mark is enough
  // to offer it again, without a new frame from the server.
  EXPECT_TRUE(refused.queue_waits());
  EXPECT_FALSE(refused.sending_waiting);
  EXPECT_EQ(refused.notice, "session/update-queue: gone (x)");
  // An interrupt in the middle stops the sending: the rest wait again,
  // the one sent behind the interrupted turn too.
  AppState stopped("http://x", "s1");
  following(stopped);
  test::run(stopped, {waiting_queue(item("a", "one") + "," + item("b", "two") + "," + item("c", "three"))}, clock);
  (void)reduce(stopped, code_msg(KeyCode::kEnter), clock);
  EXPECT_EQ(reduce(stopped, event_frame(1, 5, "turn-start"), clock), (Effect{Effect::SendWaiting{"b"}}));
  // The server still lists "b", sent a moment ago, when the interrupt ends the turn it was waiting
  // behind.
  test::run(stopped, {waiting_queue(item("b", "two") + "," + item("c", "three")),
                      event_frame(1, 6, "turn-end", R"({"reason":"interrupted","turn":2})")},
            clock);
  EXPECT_FALSE(stopped.sending_waiting);
  EXPECT_TRUE(stopped.queue_waits());
  // Starts with "b" and not with "c": the interrupt has to clear the mark that "b" was sent, or
  // that prompt would be passed over.
  EXPECT_EQ(reduce(stopped, code_msg(KeyCode::kEnter), clock), (Effect{Effect::SendWaiting{"b"}}));

  // A switch leaves the queue and the open dialog with their session;
  // back there they wait again, and Enter sends from the first not sent.
  AppState away("http://x", "s1");
  following(away);
  test::run(away, {waiting_queue(item("a", "one") + "," + item("b", "two"))}, clock);
  EXPECT_EQ(reduce(away, code_msg(KeyCode::kEnter), clock), (Effect{Effect::SendWaiting{"a"}}));
  away.modal = approval_dialog();
  (void)away.switch_session("s2");
  EXPECT_FALSE(away.modal);
  // queued() answers for the current session, now s2. The entries of s1 are kept beside it and
  // come back with the switch.
  EXPECT_TRUE(away.queued().empty());
  EXPECT_FALSE(away.sending_waiting);
  // This frame names s1 although s2 is shown. It must be stored for s1 all the same, or "a" would
  // still be listed on the return and be sent a second time.
  test::run(away, {waiting_queue(item("b", "two"))}, clock);  // "a" ran meanwhile
  (void)away.switch_session("s1");
  following(away);
  EXPECT_EQ(away.queued(), (std::vector<QueuedPrompt>{{"b", "two", true}}));
  EXPECT_TRUE(away.queue_waits());
  // The approval that was open comes back as a waiting dialog and has left the parked ones, so it
  // is held in one place.
  EXPECT_EQ(away.waiting_dialogs.size(), 1u);
  EXPECT_TRUE(away.parked_dialogs.empty());
  EXPECT_EQ(reduce(away, code_msg(KeyCode::kEnter), clock), (Effect{Effect::SendWaiting{"b"}}));
}

TEST(ReducerTest, SwitchingSessionsForgetsTheOldOne) {
  AppState s("http://x", "s1");
  following(s);
  s.busy = true;
  s.page_pending = true;
  s.live = LiveStream{};
  // Cleared so that the last check shows the switch itself asking for a redraw.
  s.dirty = false;
  // The number returned is that of the stream followed until now, which the state forgets with the
  // switch.
  EXPECT_EQ(s.switch_session("s2"), 1u);
  // With no stream known, the first snapshot to arrive can be adopted, as in the table above. The
  // old number left here would have the new session's frames dropped.
  EXPECT_FALSE(s.follow_stream);
  EXPECT_EQ(s.session_id, "s2");
  EXPECT_TRUE(s.transcript.items.empty());
  // Emptying the items is not enough: the transcript must also stop counting as loaded until the
  // new session's snapshot is in.
  EXPECT_FALSE(s.transcript.loaded);
  EXPECT_FALSE(s.busy || s.page_pending || s.live);
  EXPECT_TRUE(s.dirty);
}

}  // namespace
}  // namespace brelm::tui
