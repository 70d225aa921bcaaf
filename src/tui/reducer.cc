#include "tui/reducer.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/utf8.h"
#include "tui/internal/lenient.h"
#include "tui/keys.h"

namespace brelm::tui {

namespace {

using lenient::array_member;
using lenient::event_of;
using lenient::member;
using lenient::object_member;
using lenient::string_member;
using lenient::tag_member;
using lenient::true_member;

std::optional<double> number(const json::Value* v) {
  if (!v) return std::nullopt;
  if (v->is_u64()) return static_cast<double>(v->as_u64());
  if (v->is_i64()) return static_cast<double>(v->as_i64());
  if (v->is_f64()) return v->as_f64();
  return std::nullopt;
}

std::optional<int64_t> integer(const json::Value* v) {
  if (!v) return std::nullopt;
  if (v->is_i64()) return v->as_i64();
  if (v->is_u64() && v->as_u64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return static_cast<int64_t>(v->as_u64());
  }
  return std::nullopt;
}

// The share of the model's context in use, from a projections object
// ({"projections":{"contextPressure":{"pressureTokens","contextWindow"}}}),
// clamped to 0..1.
std::optional<double> context_pressure(const json::Value* projections) {
  const json::Value* pressure = member(member(projections, "projections"), "contextPressure");
  const std::optional<double> tokens = number(member(pressure, "pressureTokens"));
  const std::optional<double> window = number(member(pressure, "contextWindow"));
  if (!tokens || !window || *window <= 0) return std::nullopt;
  return std::clamp(*tokens / *window, 0.0, 1.0);
}

// Queued prompt items: each item's id and text blocks; items without text
// are left out.
std::vector<QueuedPrompt> queue_items(const json::Array& items) {
  std::vector<QueuedPrompt> out;
  for (const json::Value& item : items) {
    std::string text = message_text(&item);
    const std::string* id = string_member(&item, "item_id");
    if (!text.empty()) out.push_back(QueuedPrompt{id ? *id : std::string(), std::move(text), true_member(&item, "waiting")});
  }
  return out;
}

// The session's model from a projections object ({"projections":
// {"modelSelection":{"provider","model"}}}): "provider/model"; none when
// the session has none.
std::optional<std::string> model_selection(const json::Value* projections) {
  const json::Value* selection = member(member(projections, "projections"), "modelSelection");
  const std::string* model = string_member(selection, "model");
  if (!model || model->empty()) return std::nullopt;
  const std::string* provider = string_member(selection, "provider");
  return (provider ? *provider : std::string()) + "/" + *model;
}

// The model list's default ("provider/model"); none when it names none.
std::optional<std::string> default_model(const json::Value& reply) {
  const json::Value* d = reply.find("default");
  const std::string* model = string_member(d, "model");
  if (!model || model->empty()) return std::nullopt;
  const std::string* provider = string_member(d, "provider");
  return (provider ? *provider : std::string()) + "/" + *model;
}

// Whether a model list ("llm/models/list") offers any model at all.
bool offers_a_model(const json::Value& reply) {
  const json::Value* groups = reply.find("groups");
  if (!groups || !groups->is_array()) return false;
  for (const json::Value& group : groups->as_array()) {
    const json::Value* models = member(&group, "models");
    if (models && models->is_array() && !models->as_array().empty()) return true;
  }
  return false;
}

// The one dormant route to name when nothing can answer: the one
// llm.default names, else the only one whose remedy is a key variable.
std::string provider_remedy(const json::Value& reply) {
  const json::Array* failures = array_member(&reply, "failures");
  if (failures == nullptr) return {};
  std::vector<std::string> keyed;
  for (const json::Value& f : *failures) {
    const std::string* id = string_member(&f, "id");
    const std::string* remedy = string_member(&f, "remedy");
    if (id == nullptr || remedy == nullptr || remedy->empty()) continue;
    std::string named = *id + ": " + *remedy;
    if (true_member(&f, "configured_default")) return named;
    if (remedy->starts_with("set ")) keyed.push_back(std::move(named));
  }
  return keyed.size() == 1 ? keyed.front() : std::string();
}

void note_model_list(AppState& s, const json::Value& reply) {
  s.no_provider = !offers_a_model(reply);
  s.default_model = default_model(reply);
  s.provider_remedy = s.no_provider ? provider_remedy(reply) : std::string();
}

void apply_projections(AppState& s, const json::Value* projections) {
  if (!member(projections, "projections")) return;
  s.model = model_selection(projections);
  s.model_known = true;
}

// The "text" blocks of a user message, concatenated: what the user typed.
std::string typed_text(const json::Value& message) {
  std::string out;
  const json::Value* content = message.find("content");
  if (!content || !content->is_array()) return out;
  for (const json::Value& block : content->as_array()) {
    const std::string* text = string_member(&block, "text");
    if (tag_member(&block, "type") == "text" && text) out += *text;
  }
  return out;
}

// The id a question or approval dialog answers.
const std::string* dialog_id(const Modal& m) {
  if (const auto* q = std::get_if<Modal::Question>(&m.value)) return &q->dialog.question_id;
  if (const auto* a = std::get_if<Modal::Approval>(&m.value)) return &a->dialog.approval_id;
  return nullptr;
}

bool same_dialog(const Modal& a, const Modal& b) {
  const std::string* ia = dialog_id(a);
  const std::string* ib = dialog_id(b);
  return ia && ib && a.value.index() == b.value.index() && *ia == *ib;
}

// A question or approval joins the dialogs waiting their turn, unless it
// is shown or waits already (a snapshot after a reconnect repeats it).
void wait_dialog(AppState& s, Modal dialog) {
  if (s.modal && same_dialog(*s.modal, dialog)) return;
  for (const Modal& w : s.waiting_dialogs) {
    if (same_dialog(w, dialog)) return;
  }
  s.waiting_dialogs.push_back(std::move(dialog));
}

// A question or approval settled elsewhere no longer waits.
template <class Kind>
void drop_waiting(std::deque<Modal>& waiting, const std::string& id) {
  std::erase_if(waiting, [&](const Modal& m) {
    return std::holds_alternative<Kind>(m.value) && *dialog_id(m) == id;
  });
}

// The dialogs an "assistant-message" event's data asks for, and the ids
// it reports settled.
struct DialogNews {
  std::vector<Modal> asked;  // question before approval
  std::optional<std::string> question_settled;
  std::optional<std::string> approval_settled;
};

DialogNews dialog_news(const json::Value* data) {
  DialogNews news;
  if (const json::Value* q = member(data, "user_question")) {
    if (auto dialog = QuestionModal::from_payload(*q)) {
      news.asked.push_back(Modal{Modal::Question{std::move(*dialog)}});
    }
  }
  if (const json::Value* a = member(data, "approval_request")) {
    if (auto dialog = ApprovalModal::from_payload(*a)) {
      news.asked.push_back(Modal{Modal::Approval{std::move(*dialog)}});
    }
  }
  if (const std::string* id = string_member(member(data, "user_question_settled"), "question_id")) {
    news.question_settled = *id;
  }
  if (const std::string* id =
          string_member(member(data, "approval_request_settled"), "approval_id")) {
    news.approval_settled = *id;
  }
  return news;
}

// The shown dialog closes when it is settled elsewhere (another client
// answered it): a second answer from here could only be refused.
template <class Kind>
void close_settled(AppState& s, const std::string& id) {
  if (s.modal && std::holds_alternative<Kind>(s.modal->value) && *dialog_id(*s.modal) == id) {
    s.modal.reset();
    s.dirty = true;
  }
}

void apply_dialog_news(AppState& s, DialogNews news) {
  for (Modal& m : news.asked) {
    if (auto* a = std::get_if<Modal::Approval>(&m.value)) a->dialog.in_step = ++s.step_approvals;
    wait_dialog(s, std::move(m));
  }
  if (news.question_settled) {
    drop_waiting<Modal::Question>(s.waiting_dialogs, *news.question_settled);
    close_settled<Modal::Question>(s, *news.question_settled);
  }
  if (news.approval_settled) {
    drop_waiting<Modal::Approval>(s.waiting_dialogs, *news.approval_settled);
    close_settled<Modal::Approval>(s, *news.approval_settled);
  }
}

// The questions and approvals of a snapshot's records that no later
// record settles: asked before the client came, still waiting.
void wait_pending_dialogs(AppState& s, const json::Value& snapshot) {
  const json::Value* records = snapshot.find("records");
  if (!records || !records->is_array()) return;
  std::deque<Modal> pending;
  for (const json::Value& record : records->as_array()) {
    const json::Value* event = &event_of(record);
    if (tag_member(event, "type") != "assistant-message") continue;
    DialogNews news = dialog_news(member(event, "data"));
    for (Modal& m : news.asked) pending.push_back(std::move(m));
    // Settled: neither asked again nor still kept from before a switch.
    if (news.question_settled) {
      drop_waiting<Modal::Question>(pending, *news.question_settled);
      drop_waiting<Modal::Question>(s.waiting_dialogs, *news.question_settled);
      close_settled<Modal::Question>(s, *news.question_settled);
    }
    if (news.approval_settled) {
      drop_waiting<Modal::Approval>(pending, *news.approval_settled);
      drop_waiting<Modal::Approval>(s.waiting_dialogs, *news.approval_settled);
      close_settled<Modal::Approval>(s, *news.approval_settled);
    }
  }
  for (Modal& m : pending) wait_dialog(s, std::move(m));
}

// The live reply ends: its message is stored (or its turn over). A start
// of the same attempt that comes after it, late on a busy machine, draws
// nothing: the reply would stand twice.
void settle_live(AppState& s) {
  if (s.live) s.settled_attempt = s.live->attempt_id;
  s.live.reset();
}

// A queue the state stream told: the prompts sent from the waiting list
// that left it are done.
void set_queue(AppState& s, const std::string& session_id, std::vector<QueuedPrompt> items) {
  if (s.session_id && session_id == *s.session_id) {
    std::erase_if(s.sent_waiting, [&](const std::string& id) {
      return std::none_of(items.begin(), items.end(), [&](const QueuedPrompt& p) { return p.item_id == id; });
    });
  }
  s.queues_of[session_id] = std::move(items);
}

Effect apply_event(AppState& s, const json::Value* event) {
  if (!event || !s.transcript.apply_event(*event, false)) return no_effect();
  s.dirty = true;
  const std::string_view type = tag_member(event, "type");
  if (type.empty()) return no_effect();
  const json::Value* data = event->find("data");
  if (type == "step-start") s.step_approvals = 0;
  if (type == "turn-start") {
    s.step_approvals = 0;
    s.busy = true;
    s.retrying = false;
    // The turn of a prompt sent from the waiting list started: the next
    // one goes, to wait queued for the turn after it, alone.
    if (s.sending_waiting) return send_waiting(s);
  } else if (type == "llm-retry") {
    s.retrying = true;
  } else if (type == "turn-end") {
    s.busy = false;
    settle_live(s);
    s.retrying = false;
    // Interrupted: the server holds what was queued, sent or not, for the
    // user again.
    if (tag_member(data, "reason") == "interrupted") {
      s.sending_waiting = false;
      s.sent_waiting.clear();
    }
  } else if (type == "user-message") {
    const json::Value* message = member(data, "message");
    if (message && message->find("content")) s.transcript.settle_echo(typed_text(*message));
  } else if (type == "session-rename") {
    if (const std::string* title = string_member(data, "title")) s.title = *title;
  } else if (type == "session-deleted") {
    // Every live session hears of a deletion; only its own concerns it.
    const std::string* deleted = string_member(data, "session_id");
    if (!deleted || !s.session_id || *deleted == *s.session_id) {
      s.transcript.push_error("session deleted");
    }
  } else if (type == "assistant-message") {
    // First tokens, usage, server tools and settlements are assistant
    // messages too; only the stored message ends the live reply.
    const json::Value* message = member(data, "message");
    if (message && message->is_object()) settle_live(s);
    apply_dialog_news(s, dialog_news(data));
  }
  return no_effect();
}

void apply_snapshot(AppState& s, const json::Value& frame, uint64_t stream_id) {
  s.transcript.apply_snapshot(frame);
  if (const json::Value* header = frame.find("header")) {
    const std::string* title = string_member(header, "title");
    s.title = title ? std::optional<std::string>(*title) : std::nullopt;
  }
  // A turn whose end the records hold runs no more, though the server's
  // status, read a moment after its log, may still say so (the session
  // not idle yet): that end is not sent again, and nothing else would end
  // the spinner.
  bool ended = false;
  if (const json::Array* records = array_member(&frame, "records")) {
    for (const json::Value& record : *records) {
      const std::string_view kind = tag_member(&event_of(record), "type");
      if (kind == "turn-start") ended = false;
      if (kind == "turn-end") ended = true;
    }
  }
  s.busy = true_member(&frame, "running") && !ended;
  s.has_older = true_member(&frame, "has_more");
  // A reply streaming when the session was followed (a switch back to it,
  // a reconnection): what came so far, and the chunks after it.
  const json::Value* stream = frame.find("assistant_stream");
  if (const json::Value* active = member(stream, "active_attempt"); active && active->is_object()) {
    const std::string* attempt = string_member(stream, "attempt_id");
    const std::string* text = string_member(active, "text");
    const std::string* reasoning = string_member(active, "reasoning");
    LiveStream live;
    live.attempt_id = attempt ? *attempt : std::string();
    if (text) live.text = *text;
    if (reasoning) live.reasoning = *reasoning;
    live.chars = base::count_scalars(live.text) + base::count_scalars(live.reasoning);
    s.live = std::move(live);
  } else {
    s.live.reset();
  }
  if (!s.follow_stream) s.follow_stream = stream_id;
  s.context_pressure = context_pressure(frame.find("projections"));
  apply_projections(s, frame.find("projections"));
  // The input history is the session's own: its prompts, oldest first,
  // once per session followed (a reconnection keeps what was typed since).
  if (s.history_of != s.session_id) {
    s.history_of = s.session_id;
    Composer& c = s.composer;
    c.history.clear();
    for (const ChatItem& item : s.transcript.items) {
      if (const auto* user = std::get_if<ChatItem::User>(&item.value)) c.history.push_back(user->text);
    }
    if (c.history.size() > Composer::kHistoryLimit) {
      c.history.erase(c.history.begin(),
                      c.history.end() - static_cast<std::ptrdiff_t>(Composer::kHistoryLimit));
    }
    if (c.history_pos > 0) {
      c.history_pos = 0;
      if (c.saved_input) c.text = std::move(*c.saved_input);
      c.saved_input.reset();
      c.cursor = c.char_count();
    }
  }
  wait_pending_dialogs(s, frame);
  if (s.first_screen_notice) {
    s.transcript.push_error(std::move(*s.first_screen_notice));
    s.first_screen_notice.reset();
  }
  s.dirty = true;
}

void apply_assistant_stream(AppState& s, const json::Value* frame) {
  const std::string_view type = tag_member(frame, "type");
  if (type.empty()) return;
  const std::string* attempt = string_member(frame, "attempt_id");
  if (type == "start") {
    const std::string id = attempt ? *attempt : std::string();
    // This attempt's reply is stored already.
    if (!id.empty() && s.settled_attempt == id) return;
    s.live = LiveStream{id, {}, {}, std::nullopt, std::nullopt, 0};
    s.dirty = true;
  } else if (type == "chunk") {
    if (!s.live || s.live->attempt_id != (attempt ? std::string_view(*attempt) : std::string_view())) {
      return;
    }
    LiveStream& live = *s.live;
    const std::optional<int64_t> time = integer(frame->find("time"));
    if (const json::Value* chunk = frame->find("chunk")) {
      if (const std::string* text = string_member(chunk, "text")) {
        (tag_member(chunk, "type") == "reasoning-delta" ? live.reasoning : live.text) += *text;
        live.chars += base::count_scalars(*text);
        if (!text->empty()) s.retrying = false;
      }
    }
    if (!live.first_chunk_at) live.first_chunk_at = time;
    live.last_chunk_at = time;
    s.dirty = true;
  } else if (type == "end") {
    s.dirty = true;
  }
}

Effect apply_frame(AppState& s, const tui_client::ClientFrame& client_frame) {
  const json::Value& frame = client_frame.frame;
  const json::Object* object = frame.if_object();
  if (!object || object->empty()) return no_effect();
  const std::string_view type = tag_member(&frame, "type");
  if (type.empty()) return no_effect();

  // The state stream's frames name their session, whatever stream brings them.
  if (type == "queue") {
    const std::string* sid = string_member(&frame, "session_id");
    const json::Value* items = frame.find("items");
    if (sid && items && items->is_array()) {
      // Every session's, so that a switch back shows what waits there.
      set_queue(s, *sid, queue_items(items->as_array()));
    }
    s.dirty = true;
    return no_effect();
  }
  if (type == "projection") {
    const std::string* sid = string_member(&frame, "session_id");
    const std::string* key = string_member(&frame, "key");
    // What a session waits for from the user; once nothing, what was kept
    // of a session switched away from is settled.
    if (sid && key && *key == "awaiting") {
      const std::string* waits = string_member(&frame, "value");
      s.awaiting_of[*sid] = waits ? *waits : std::string();
      if (!waits && s.parked_dialogs.erase(*sid) > 0) s.dirty = true;
      return no_effect();
    }
    // A title set elsewhere (another client's rename) for this session.
    const std::string* title = string_member(&frame, "value");
    if (s.session_id && sid && *sid == *s.session_id && key && *key == "title" && title &&
        s.title != *title) {
      s.title = *title;
      s.dirty = true;
    }
    return no_effect();
  }
  if (type == "baseline") {
    const json::Value* value = frame.find("value");
    if (const json::Object* queues = object_member(value, "queues")) {
      for (const auto& [sid, items] : *queues) {
        if (items.is_array()) set_queue(s, sid, queue_items(items.as_array()));
      }
    }
    if (const json::Object* awaiting = object_member(value, "awaiting")) {
      for (const auto& [sid, waits] : *awaiting) {
        if (const std::string* kind = waits.if_string()) s.awaiting_of[sid] = *kind;
      }
    }
    s.dirty = true;
    return no_effect();
  }

  if (s.follow_stream && *s.follow_stream != client_frame.stream_id) return no_effect();
  if (type == "event") {
    return apply_event(s, frame.find("event"));
  } else if (type == "error") {
    const std::string* message = string_member(&frame, "message");
    s.transcript.push_error(message ? *message : "stream error");
    s.dirty = true;
  } else if (type == "snapshot") {
    apply_snapshot(s, frame, client_frame.stream_id);
  } else if (type == "projections") {
    if (std::optional<double> p = context_pressure(frame.find("projections"))) {
      s.context_pressure = p;
      s.dirty = true;
    }
    const std::optional<std::string> before = s.model;
    const bool known = s.model_known;
    apply_projections(s, frame.find("projections"));
    if (s.model != before || s.model_known != known) s.dirty = true;
  } else if (type == "assistant-stream") {
    apply_assistant_stream(s, frame.find("frame"));
  }
  return no_effect();
}

Effect apply_page(AppState& s, AppMsg::Page& page) {
  if (!s.session_id || *s.session_id != page.session_id) return no_effect();  // asked before a switch
  const std::size_t n = s.transcript.prepend_page(page.records);
  s.page_pending = false;
  // At the first record there is nothing more to load.
  s.has_older = page.has_more && s.transcript.oldest_seq.value_or(0) > 1;
  // The page's prompts are older entries of the session's input history.
  if (s.history_of == s.session_id) {
    std::vector<std::string> older;
    for (std::size_t i = 0; i < std::min(n, s.transcript.items.size()); ++i) {
      if (const auto* user = std::get_if<ChatItem::User>(&s.transcript.items[i].value)) older.push_back(user->text);
    }
    std::vector<std::string>& history = s.composer.history;
    const std::size_t room = Composer::kHistoryLimit - std::min(history.size(), Composer::kHistoryLimit);
    const std::size_t take = std::min(room, older.size());
    history.insert(history.begin(), older.end() - static_cast<std::ptrdiff_t>(take), older.end());
    if (s.composer.history_pos > 0) s.composer.history_pos = std::min(s.composer.history_pos, history.size());
  }
  // Keep a scrolled window on the lines it showed.
  if (s.scroll && s.view.width != 0 && s.view.item_lines) {
    const std::size_t count = std::min(n, s.transcript.items.size());
    std::size_t lines = *s.scroll;
    for (std::size_t i = 0; i < count; ++i) {
      lines += s.view.item_lines(s.transcript.items[i], s.view.width, s.verbose);
    }
    s.scroll = static_cast<uint16_t>(std::min<std::size_t>(lines, std::numeric_limits<uint16_t>::max()));
  }
  s.dirty = true;
  return no_effect();
}

// One message's handling, by kind.
struct Handler {
  AppState& s;
  const base::Clock& clock;

  Effect operator()(AppMsg::Terminal& m) const {
    return handle_terminal(s, m.event, clock.steady_now());
  }
  Effect operator()(AppMsg::InputClosed&) const {
    s.notice = "input thread died \u2014 exiting";
    s.quit = true;
    s.dirty = true;
    return Effect{Effect::Quit{}};
  }
  Effect operator()(AppMsg::Frame& m) const { return apply_frame(s, m.frame); }
  // A loss enters reconnecting; the attempts are counted by the reconnect
  // task's reports.
  Effect operator()(AppMsg::Disconnected&) const {
    if (std::holds_alternative<Connected>(s.connection)) s.connection = Reconnecting{};
    s.dirty = true;
    return no_effect();
  }
  Effect operator()(AppMsg::ReconnectAttempt& m) const {
    if (std::holds_alternative<Connected>(s.connection)) return no_effect();  // already back
    const bool first_exit = m.server_exit && !std::get<Reconnecting>(s.connection).server_exit;
    if (first_exit) {
      s.transcript.push_error("the server process " + *m.server_exit +
                              ". This session cannot go on here: quit with Ctrl+C twice; "
                              "`brelm tui -c` resumes it with a new server.");
    }
    s.connection = Reconnecting{m.attempt, m.delay_ms, std::move(m.server_exit)};
    s.dirty = true;
    return no_effect();
  }
  Effect operator()(AppMsg::PromptFailed& m) const {
    s.transcript.settle_echo(m.text);
    if (s.composer.text.empty()) s.composer.insert_str(m.text);
    s.notice = std::move(m.error);
    s.dirty = true;
    return no_effect();
  }
  Effect operator()(AppMsg::WaitingNotSent& m) const {
    if (!s.session_id || *s.session_id != m.session_id) return no_effect();  // sent before a switch
    std::erase(s.sent_waiting, m.item_id);
    s.sending_waiting = false;
    for (const QueuedPrompt& p : s.queued()) {
      if (p.item_id == m.item_id) s.transcript.settle_echo(p.text);
    }
    s.notice = std::move(m.error);
    s.dirty = true;
    return no_effect();
  }
  Effect operator()(AppMsg::Tick&) const {
    ++s.tick;
    if (s.busy || s.live) s.dirty = true;
    settle_dialog(s, clock.steady_now());
    return no_effect();
  }
  Effect operator()(AppMsg::ModelList& m) const {
    note_model_list(s, m.value);
    s.dirty = true;
    return no_effect();
  }
  Effect operator()(AppMsg::Notice& m) const {
    s.notice = std::move(m.text);
    s.page_pending = false;  // a failed page request reports here
    s.dirty = true;
    return no_effect();
  }
  Effect operator()(AppMsg::RpcDone& m) const {
    if (auto* sessions = std::get_if<AppMsg::Sessions>(&m.outcome)) {
      s.open_overlay(Modal{Modal::SessionPicker{PickerModal::sessions(sessions->value, clock.now(), s.session_id)}});
    } else if (auto* models = std::get_if<AppMsg::Models>(&m.outcome)) {
      note_model_list(s, models->value);
      s.open_overlay(Modal{Modal::ModelPicker{PickerModal::models(models->value, s.model)}});
    } else if (auto* created = std::get_if<AppMsg::Created>(&m.outcome)) {
      return Effect{Effect::SwitchSession{std::move(created->session_id)}};
    }
    return no_effect();
  }
  Effect operator()(AppMsg::Page& m) const { return apply_page(s, m); }
  Effect operator()(AppMsg::Reconnected& m) const {
    s.connection = Connected{};
    s.follow_stream = m.follow_stream;
    s.dirty = true;
    return no_effect();
  }
  Effect operator()(AppMsg::Followed& m) const {
    if (s.session_id && *s.session_id == m.session_id) {
      s.follow_stream = m.stream_id;
      s.dirty = true;
    }
    return no_effect();
  }
  Effect operator()(AppMsg::FollowFailed& m) const {
    if (s.session_id && *s.session_id == m.session_id) {
      s.notice = std::move(m.error);
      s.dirty = true;
    }
    return no_effect();
  }
};

}  // namespace

Effect reduce(AppState& s, AppMsg msg, const base::Clock& clock) {
  Effect effect = std::visit(Handler{s, clock}, msg.value);
  // The next waiting question or approval opens once no dialog is open.
  if (!s.modal && !s.waiting_dialogs.empty()) {
    s.modal = std::move(s.waiting_dialogs.front());
    s.waiting_dialogs.pop_front();
    s.dirty = true;
  }
  return effect;
}

}  // namespace brelm::tui
