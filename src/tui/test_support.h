// Helpers of the terminal UI's model tests (test-only, header-only: they
// are small and over headers the tests parse anyway): JSON from text,
// messages, one-line descriptions of chat items, and the whole-state
// comparison that leaves `dirty` to the caller.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "json/value.h"
#include "tui/msg.h"
#include "tui/reducer.h"
#include "tui/state.h"

namespace brelm::tui::test {

inline json::Value js(std::string_view text) {
  auto v = json::Value::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(*v) : json::Value();
}

inline AppMsg frame_msg(uint64_t stream, std::string_view text) {
  return AppMsg{AppMsg::Frame{tui_client::ClientFrame{stream, js(text)}}};
}
inline AppMsg key_msg(term::Key k) { return AppMsg{AppMsg::Terminal{term::Event{k}}}; }
inline AppMsg char_msg(char32_t ch, term::Modifiers m = term::kNoModifiers) {
  return key_msg(term::char_key(ch, m));
}
inline AppMsg code_msg(term::KeyCode code, term::Modifiers m = term::kNoModifiers) {
  return key_msg(term::key(code, m));
}

// One line per item: "user:hi", "assistant:text|r1;r2|model",
// "tool:c1 name args running|ok|failed [output] [Nms]", "echo:hi",
// "error:x", "retry:x", "interrupted".
inline std::string describe(const ChatItem& item) {
  if (const auto* u = std::get_if<ChatItem::User>(&item.value)) return "user:" + u->text;
  if (const auto* e = std::get_if<ChatItem::Echo>(&item.value)) return "echo:" + e->text;
  if (const auto* e = std::get_if<ChatItem::Error>(&item.value)) return "error:" + e->text;
  if (const auto* r = std::get_if<ChatItem::Retry>(&item.value)) return "retry:" + r->text;
  if (std::holds_alternative<ChatItem::Interrupted>(item.value)) return "interrupted";
  if (const auto* a = std::get_if<ChatItem::Assistant>(&item.value)) {
    std::string out = "assistant:" + a->text + "|";
    for (std::size_t i = 0; i < a->reasoning.size(); ++i) out += (i ? ";" : "") + a->reasoning[i];
    return out + "|" + a->model.value_or("");
  }
  const auto& t = std::get<ChatItem::Tool>(item.value);
  static constexpr const char* kStatus[] = {"running", "ok", "failed"};
  std::string out = "tool:" + t.call_id + " " + t.name + " " + t.arguments + " " +
                    kStatus[static_cast<int>(t.status)];
  if (t.output) out += " [" + *t.output + "]";
  if (t.duration_ms) out += " " + std::to_string(*t.duration_ms) + "ms";
  return out;
}

inline std::vector<std::string> describe_items(const Transcript& t) {
  std::vector<std::string> out;
  for (const ChatItem& item : t.items) out.push_back(describe(item));
  return out;
}

// The fields in which two states differ, by name.
inline std::string state_difference(const AppState& a, const AppState& b) {
  std::string out;
  const auto note = [&](bool same, std::string_view name) {
    if (!same) out += std::string(out.empty() ? "" : ", ") + std::string(name);
  };
  note(a.follow_stream == b.follow_stream, "follow_stream");
  note(a.transcript == b.transcript, "transcript");
  note(a.context_pressure == b.context_pressure, "context_pressure");
  note(a.live == b.live, "live");
  note(a.server_url == b.server_url, "server_url");
  note(a.composer == b.composer, "composer");
  note(a.queues_of == b.queues_of, "queues_of");
  note(a.sending_waiting == b.sending_waiting, "sending_waiting");
  note(a.sent_waiting == b.sent_waiting, "sent_waiting");
  note(a.retrying == b.retrying, "retrying");
  note(a.model == b.model, "model");
  note(a.model_known == b.model_known, "model_known");
  note(a.no_provider == b.no_provider, "no_provider");
  note(a.provider_remedy == b.provider_remedy, "provider_remedy");
  note(a.draft_cleared == b.draft_cleared, "draft_cleared");
  note(a.typed_at == b.typed_at, "typed_at");
  note(a.session_id == b.session_id, "session_id");
  note(a.title == b.title, "title");
  note(a.notice == b.notice, "notice");
  note(a.refusal == b.refusal, "refusal");
  note(a.modal == b.modal, "modal");
  note(a.waiting_dialogs == b.waiting_dialogs, "waiting_dialogs");
  note(a.connection == b.connection, "connection");
  note(a.ctrl_c_armed_at == b.ctrl_c_armed_at, "ctrl_c_armed_at");
  note(a.esc_armed_at == b.esc_armed_at, "esc_armed_at");
  note(a.slash_selected == b.slash_selected, "slash_selected");
  note(a.tick == b.tick, "tick");
  note(a.view == b.view, "view");
  note(a.scroll == b.scroll, "scroll");
  note(a.busy == b.busy, "busy");
  note(a.verbose == b.verbose, "verbose");
  note(a.has_older == b.has_older, "has_older");
  note(a.page_pending == b.page_pending, "page_pending");
  note(a.quit == b.quit, "quit");
  note(a.redraw_all == b.redraw_all, "redraw_all");
  note(a.suspend == b.suspend, "suspend");
  note(a.history_of == b.history_of, "history_of");
  return out;
}

// States equal in every field but `dirty`.
inline void expect_same_state(AppState got, AppState want, std::string_view what = {}) {
  got.dirty = want.dirty = false;
  EXPECT_TRUE(got == want) << what << ": differs in " << state_difference(got, want);
}

// A question or approval as it stands once it has been on screen long
// enough: it takes keys.
inline Modal ready(Modal m) {
  m.shown_at = base::SteadyTime{};
  m.ready = true;
  return m;
}

// Runs `msgs` through reduce; each yields one effect, the last returned.
inline Effect run(AppState& s, std::vector<AppMsg> msgs, const base::Clock& clock) {
  Effect last = no_effect();
  for (AppMsg& m : msgs) last = reduce(s, std::move(m), clock);
  return last;
}

}  // namespace brelm::tui::test
