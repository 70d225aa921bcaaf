#include "tui/keys.h"

#include <algorithm>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "base/utf8.h"
#include "tui/slash.h"

namespace brelm::tui {

namespace {

using term::KeyCode;

constexpr uint16_t kPageLines = 10;

// At most kConfirmWindow since `armed`; a clock gone backwards counts as 0.
bool within_window(base::SteadyTime armed, base::SteadyTime now) {
  return now <= armed || now - armed <= kConfirmWindow;
}

bool is_control_char(const term::Key& k, char32_t ch) {
  return k.code == KeyCode::kChar && k.modifiers == term::kControl && k.ch == ch;
}

// The exit keys, the same with a dialog open or not: Ctrl+D quits, Ctrl+C
// arms the confirmation and quits when it is armed (within the window:
// the caller has cleared an older one). None for any other key.
std::optional<Effect> exit_key(AppState& s, const term::Key& k, base::SteadyTime now) {
  if (is_control_char(k, U'd') || (is_control_char(k, U'c') && s.ctrl_c_armed_at)) {
    s.quit = true;
    return Effect{Effect::Quit{}};
  }
  if (!is_control_char(k, U'c')) return std::nullopt;
  s.ctrl_c_armed_at = now;
  s.dirty = true;
  return no_effect();
}

// "\r\n" and then every lone "\r" become "\n".
std::string unify_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
      continue;
    }
    out += '\n';
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

uint16_t clamp_lines(std::size_t n) {
  return static_cast<uint16_t>(std::min<std::size_t>(n, std::numeric_limits<uint16_t>::max()));
}

// A page of the transcript: its window's height less one line, which
// stays in view for the eye to follow; ten lines before the first drawing.
std::size_t page_lines(const AppState& s) {
  return s.view.height > 1 ? s.view.height - 1 : (s.view.height == 1 ? 1 : kPageLines);
}

// The transcript `n` lines further up, no further than the top of what the
// last drawing held; once the window shows the top and older history
// exists, that history is asked for, once at a time.
Effect scroll_up(AppState& s, std::size_t n) {
  const std::size_t top = s.view.lines > s.view.height ? s.view.lines - s.view.height : 0;
  if (!s.scroll) {
    s.scroll = clamp_lines(n);
  } else {
    const std::size_t next = std::min<std::size_t>(std::size_t{*s.scroll} + n, top);
    s.scroll = std::max(*s.scroll, clamp_lines(next));
  }
  s.dirty = true;
  const bool shows_top = s.view.lines <= s.view.height + *s.scroll;
  if (shows_top && s.has_older && !s.page_pending && s.transcript.oldest_seq && s.session_id) {
    s.page_pending = true;
    return Effect{Effect::LoadOlder{}};
  }
  return no_effect();
}

// The transcript `n` lines further down; at the bottom it follows the
// newest line again.
void scroll_down(AppState& s, std::size_t n) {
  if (!s.scroll) return;
  if (*s.scroll <= n) {
    s.scroll.reset();
  } else {
    *s.scroll = static_cast<uint16_t>(*s.scroll - n);
  }
  s.dirty = true;
}

// The lines one notch of the mouse wheel moves.
constexpr std::size_t kWheelLines = 3;

Effect submit(AppState& s, bool slash) {
  // A prompt typed while the server is out of reach stays in the input
  // line, not shown as sent; commands still run.
  if (std::holds_alternative<Reconnecting>(s.connection) && !s.composer.text.starts_with('/') &&
      !base::trim_white_space(s.composer.text).empty()) {
    s.notice = "not connected: the prompt stays here until the server is back";
    s.dirty = true;
    return no_effect();
  }
  // Prompts wait since an interrupt: Enter on an empty line sends them; a
  // new prompt would run with them in one turn, so it waits in the input
  // line until they are sent or dropped.
  if (s.queue_waits() && !s.composer.text.starts_with('/')) {
    if (base::trim_white_space(s.composer.text).empty()) {
      s.composer.take_submission();
      s.dirty = true;
      // Being sent: the next goes by itself once the turn before started.
      if (s.sending_waiting) return no_effect();
      return send_waiting(s);
    }
    const std::vector<QueuedPrompt>& q = s.queued();
    const auto n = static_cast<std::size_t>(
        std::count_if(q.begin(), q.end(), [&](const QueuedPrompt& p) { return s.waits_for_user(p); }));
    // Being sent: Enter has been pressed; what the user can do is wait.
    if (s.sending_waiting) {
      s.notice = fmt::format(
          "sending the waiting prompts, one turn each ({} to go): this one stays here until they are sent", n);
    } else {
      s.notice = fmt::format("{} waiting since the interrupt: Enter on an empty line sends, Ctrl+X drops",
                             n == 1 ? std::string("a prompt is") : fmt::format("{} prompts are", n));
    }
    s.dirty = true;
    return no_effect();
  }
  const std::size_t noted = s.slash_selected;
  std::string text = s.composer.take_submission();
  s.slash_selected = 0;
  s.dirty = true;
  const std::string_view trimmed = base::trim_white_space(text);
  if (trimmed.empty()) return no_effect();
  if (text.front() == '/') {
    if (slash) {
      const std::string_view query = without_leading_slashes(text);
      const std::vector<const SlashCommand*> matches = filter(query);
      if (matches.empty()) {
        unknown_command(s, query);
        return no_effect();
      }
      const std::string name(matches[std::min(noted, matches.size() - 1)]->name);
      return run_slash_command(s, name);
    }
    const std::string line(base::trim_white_space(std::string_view(text).substr(1)));
    return run_slash_command(s, line);
  }
  // A prompt sent while a turn runs waits in the queue, shown there: an
  // echo in the transcript would stand before the reply it waits for.
  if (!s.busy) s.transcript.push_echo(std::string(trimmed));
  return Effect{Effect::Send{std::move(text)}};
}

// A key with no modifier on the input line.
Effect edit(AppState& s, const term::Key& k, bool slash) {
  Composer& c = s.composer;
  switch (k.code) {
    case KeyCode::kBackspace:
      c.backspace();
      s.slash_selected = 0;
      break;
    case KeyCode::kEnter: return submit(s, slash);
    case KeyCode::kLeft: c.left(); break;
    case KeyCode::kRight: c.right(); break;
    // Browsing the history goes on over a command it shows: the popup
    // takes Up and Down only for a command being typed.
    case KeyCode::kUp:
      if (slash && c.history_pos == 0) {
        if (s.slash_selected > 0) --s.slash_selected;
      } else {
        c.history_up();
      }
      break;
    case KeyCode::kDown:
      if (slash && c.history_pos == 0) {
        const std::size_t n = filter(c.text).size();
        s.slash_selected = std::min(s.slash_selected + 1, n > 0 ? n - 1 : 0);
      } else {
        c.history_down();
      }
      break;
    case KeyCode::kHome: c.cursor = 0; break;
    case KeyCode::kEnd: c.end(); break;
    case KeyCode::kTab:
      // Outside a command name a tab is text, sent as typed.
      if (slash) {
        complete_slash(s);
      } else {
        c.insert(U'\t');
      }
      break;
    case KeyCode::kDelete: c.delete_forward(); break;
    case KeyCode::kChar:
      c.insert(k.ch);
      s.slash_selected = 0;
      break;
    default: return no_effect();  // Page Up/Down with text, Back-Tab, Insert, F-keys
  }
  s.dirty = true;
  return no_effect();
}

void close_dialog(AppState& s) {
  s.modal.reset();
  s.dirty = true;
}

Effect question_key(AppState& s, QuestionModal& q, const term::Key& k) {
  // Terminals report capitals with Shift: a character with Shift alone is typed.
  const bool plain = k.modifiers == term::kNoModifiers ||
                     (k.code == KeyCode::kChar && k.modifiers == term::kShift);
  if (!plain) return no_effect();
  switch (k.code) {
    case KeyCode::kUp: q.up(); break;
    case KeyCode::kDown: q.down(); break;
    case KeyCode::kChar: {
      const Question* current = q.current < q.questions.size() ? &q.questions[q.current] : nullptr;
      if (k.ch == U' ' && current && current->multi_select) {
        q.toggle();
      } else if (k.ch == U' ' && current && !current->options.empty()) {
        q.choose();
      } else {
        q.type_char(k.ch);
      }
      break;
    }
    case KeyCode::kBackspace: q.backspace(); break;
    case KeyCode::kEnter: {
      // Enter takes the highlighted option of a question of one choice;
      // the answer goes once each such question has its choice, and until
      // then the highlight moves on to the first one without.
      q.choose();
      if (const std::optional<std::size_t> open = q.unanswered()) {
        q.current = *open;
        q.cursor = 0;
        break;
      }
      Effect answer{Effect::Answer{q.question_id, q.answer()}};
      close_dialog(s);
      return answer;
    }
    case KeyCode::kEsc: {
      // Dismissed: the turn is told the user will not answer.
      Effect dismissed{Effect::DismissQuestion{q.question_id}};
      close_dialog(s);
      return dismissed;
    }
    default: return no_effect();
  }
  s.dirty = true;
  return no_effect();
}

// Why "y" may not allow the approval yet, as the view last drew it: a
// dialog that cannot show the tool with the first line of what it acts on
// (a terminal too small), or lines never drawn (End jumps over lines, it
// does not read them). None once every line was on screen.
constexpr std::string_view kTooSmallToApprove =
    "enlarge the terminal to approve: the dialog cannot show the tool and what it acts on";
constexpr std::string_view kReadBeforeAllowing = "read the whole request before allowing it (\u2193 PgDn)";

std::optional<std::string> approval_refusal(const AppState& s, const ApprovalModal& a) {
  const ViewFigures& v = s.view;
  if (v.dialog_id != a.approval_id || !v.dialog_head_fits) return std::string(kTooSmallToApprove);
  if (!v.dialog_read) return std::string(kReadBeforeAllowing);
  return std::nullopt;
}

// The approval dialog: "y" allows once everything was shown, "n" and Esc
// deny, the arrows, Page Up/Down, Home and End scroll.
Effect approval_key(AppState& s, ApprovalModal& a, const term::Key& k) {
  if (k.modifiers != term::kNoModifiers) return no_effect();
  const std::size_t rows = s.view.dialog_rows;
  const std::size_t last = s.view.dialog_lines > rows ? s.view.dialog_lines - rows : 0;
  const std::size_t page = rows > 1 ? rows - 1 : 1;
  const std::size_t from = std::min(a.scroll, last);
  switch (k.code) {
    case KeyCode::kUp: a.scroll = from > 0 ? from - 1 : 0; break;
    case KeyCode::kDown: a.scroll = std::min(from + 1, last); break;
    case KeyCode::kPageUp: a.scroll = from > page ? from - page : 0; break;
    case KeyCode::kPageDown: a.scroll = std::min(from + page, last); break;
    case KeyCode::kHome: a.scroll = 0; break;
    case KeyCode::kEnd: a.scroll = last; break;
    case KeyCode::kChar:
    case KeyCode::kEsc: {
      std::optional<std::string> reason;
      if (k.code == KeyCode::kChar && k.ch == U'y') {
        if (std::optional<std::string> refused = approval_refusal(s, a)) {
          a.asked_early = true;
          s.refusal = std::move(*refused);
          s.dirty = true;
          return no_effect();
        }
      } else if (k.code == KeyCode::kEsc || k.ch == U'n') {
        reason = "denied in tui";
      } else {
        return no_effect();
      }
      Effect approve{Effect::Approve{a.approval_id, std::move(reason)}};
      close_dialog(s);
      return approve;
    }
    default: return no_effect();
  }
  s.dirty = true;
  return no_effect();
}

Effect picker_key(AppState& s, PickerModal& p, bool sessions, const term::Key& k) {
  if (k.modifiers != term::kNoModifiers) return no_effect();
  switch (k.code) {
    case KeyCode::kEnter: {
      if (p.selected >= p.items.size()) {
        close_dialog(s);
        return no_effect();
      }
      std::string value = p.items[p.selected].value;
      close_dialog(s);
      if (sessions) return Effect{Effect::SwitchSession{std::move(value)}};
      return Effect{Effect::SelectModel{std::move(value)}};
    }
    case KeyCode::kUp:
      if (p.selected > 0) --p.selected;
      break;
    case KeyCode::kDown:
      p.selected = p.items.empty() ? 0 : std::min(p.selected + 1, p.items.size() - 1);
      break;
    case KeyCode::kEsc: close_dialog(s); return no_effect();
    default: return no_effect();
  }
  s.dirty = true;
  return no_effect();
}

}  // namespace

Effect handle_modal_key(AppState& s, const term::Key& k) {
  Modal& m = *s.modal;
  if (auto* q = std::get_if<Modal::Question>(&m.value)) return question_key(s, q->dialog, k);
  if (auto* a = std::get_if<Modal::Approval>(&m.value)) return approval_key(s, a->dialog, k);
  if (auto* p = std::get_if<Modal::SessionPicker>(&m.value)) return picker_key(s, p->picker, true, k);
  if (auto* p = std::get_if<Modal::ModelPicker>(&m.value)) return picker_key(s, p->picker, false, k);
  // Help: the arrows and pages scroll it when it does not fit; any other
  // key closes it.
  auto& help = std::get<Modal::Help>(m.value);
  const std::size_t rows = s.view.dialog_id == kHelpDialog ? s.view.dialog_rows : 0;
  const std::size_t last = s.view.dialog_id == kHelpDialog && s.view.dialog_lines > rows ? s.view.dialog_lines - rows : 0;
  const std::size_t page = rows > 1 ? rows - 1 : 1;
  if (k.modifiers == term::kNoModifiers && last > 0) {
    const std::size_t from = std::min(help.scroll, last);
    switch (k.code) {
      case KeyCode::kUp: help.scroll = from > 0 ? from - 1 : 0; break;
      case KeyCode::kDown: help.scroll = std::min(from + 1, last); break;
      case KeyCode::kPageUp: help.scroll = from > page ? from - page : 0; break;
      case KeyCode::kPageDown: help.scroll = std::min(from + page, last); break;
      default: close_dialog(s); return no_effect();
    }
    s.dirty = true;
    return no_effect();
  }
  close_dialog(s);
  return no_effect();
}

Effect handle_key(AppState& s, const term::Key& k) {
  const bool slash = in_slash_mode(s.composer.text);
  const bool empty = s.composer.text.empty();
  if (empty && k.modifiers == term::kNoModifiers) {
    switch (k.code) {
      case KeyCode::kEnd:
        s.scroll.reset();
        s.dirty = true;
        return no_effect();
      case KeyCode::kPageDown: scroll_down(s, page_lines(s)); return no_effect();
      case KeyCode::kPageUp: return scroll_up(s, page_lines(s));
      default: break;
    }
  }
  // "G" goes back to the newest line only while scrolled; else it is typed
  // (terminals send it with Shift).
  if (empty && s.scroll && k.code == KeyCode::kChar && k.ch == U'G' &&
      (k.modifiers == term::kNoModifiers || k.modifiers == term::kShift)) {
    s.scroll.reset();
    s.dirty = true;
    return no_effect();
  }
  if (k.modifiers == term::kNoModifiers) return edit(s, k, slash);
  Composer& c = s.composer;
  // Shift+Enter (where the terminal tells it from Enter) and Alt+Enter
  // start a new line, as Ctrl+J does.
  if (k.code == KeyCode::kEnter && (k.modifiers == term::kShift || k.modifiers == term::kAlt)) {
    c.insert(U'\n');
    s.dirty = true;
    return no_effect();
  }
  if (k.modifiers == term::kShift) {
    if (k.code != KeyCode::kChar) return no_effect();
    c.insert(k.ch);
    s.slash_selected = 0;
    s.dirty = true;
    return no_effect();
  }
  // The readline keys.
  if (k.modifiers == term::kAlt) {
    if (k.code == KeyCode::kChar && k.ch == U'b') {
      c.word_left();
    } else if (k.code == KeyCode::kChar && k.ch == U'f') {
      c.word_right();
    } else if (k.code == KeyCode::kBackspace) {
      c.delete_word_before();
      s.slash_selected = 0;
    } else {
      return no_effect();
    }
    s.dirty = true;
    return no_effect();
  }
  if (k.code != KeyCode::kChar || k.modifiers != term::kControl) return no_effect();
  switch (k.ch) {
    case U'j': c.insert(U'\n'); break;
    case U'a': c.cursor = 0; break;
    case U'e': c.end(); break;
    case U'k': c.kill_to_end(); break;
    case U'u':
      c.kill_to_start();
      s.slash_selected = 0;
      break;
    case U'w':
      c.delete_word_before();
      s.slash_selected = 0;
      break;
    default: return no_effect();
  }
  s.dirty = true;
  return no_effect();
}

// A mouse report: the wheel scrolls the transcript, or the approval
// dialog when one is open. Anything else (a click) does nothing.
Effect mouse(AppState& s, const term::Mouse& m) {
  // The wheel's buttons are 64 (up) and 65 (down); 4, 8 and 16 add the
  // modifiers.
  const uint32_t button = m.button & ~uint32_t{4 | 8 | 16};
  if (m.release || (button != 64 && button != 65)) return no_effect();
  const bool up = button == 64;
  if (s.modal) {
    if (std::holds_alternative<Modal::Approval>(s.modal->value)) {
      for (std::size_t i = 0; i < kWheelLines; ++i) {
        (void)handle_modal_key(s, term::key(up ? KeyCode::kUp : KeyCode::kDown));
      }
    }
    return no_effect();
  }
  if (up) return scroll_up(s, kWheelLines);
  scroll_down(s, kWheelLines);
  return no_effect();
}

namespace {

// A stretch of typing goes on: the last key that went to the input line
// came within the typing gap.
bool typing(const AppState& s, base::SteadyTime now) {
  return s.typed_at && (now <= *s.typed_at || now - *s.typed_at < kTypingGap);
}

// Whether the user is yet to turn to the open question or approval: it
// was not drawn yet, its opening pause is not over, the user types, or
// the input line holds a draft (its "y" or Enter are the draft's).
bool dialog_held(const AppState& s, base::SteadyTime now) {
  const Modal& m = *s.modal;
  if (!opens_unasked(m) || m.ready) return false;
  return !m.shown_at || now < *m.shown_at + kDialogPause || typing(s, now) || !s.composer.text.empty();
}

// Whether the open dialog takes keys now; a question or an approval that
// the user is no longer held from becomes ready (and says so).
bool dialog_takes_keys(AppState& s, base::SteadyTime now) {
  Modal& m = *s.modal;
  if (!opens_unasked(m) || m.ready) return true;
  if (dialog_held(s, now)) return false;
  m.ready = true;
  m.held_for_typing = false;
  s.dirty = true;
  return true;
}

// A key that cannot be text, pressed on purpose to turn to the dialog:
// Tab at any time once the dialog is on screen, the arrows, the pages and
// Esc once the typing stopped (while it goes on they edit the draft).
bool turns_to_dialog(const AppState& s, const term::Key& k, base::SteadyTime now) {
  if (!s.modal->shown_at || k.modifiers != term::kNoModifiers) return false;
  switch (k.code) {
    case KeyCode::kTab:
    case KeyCode::kBackTab: return true;
    case KeyCode::kUp:
    case KeyCode::kDown:
    case KeyCode::kLeft:
    case KeyCode::kRight:
    case KeyCode::kPageUp:
    case KeyCode::kPageDown:
    case KeyCode::kEsc: return !typing(s, now);
    default: return false;
  }
}

Effect drop_waiting_prompts(AppState& s) {
  Effect::DropQueued drop;
  std::vector<QueuedPrompt>& queue = s.queues_of[*s.session_id];
  for (const QueuedPrompt& p : queue) {
    if (!s.waits_for_user(p)) continue;
    drop.item_ids.push_back(p.item_id);
    // Dropped, not lost: Up brings each back into the input line.
    s.composer.remember(p.text);
  }
  // Out of the queue at once; the server's next queue says so too.
  std::erase_if(queue, [&](const QueuedPrompt& p) { return s.waits_for_user(p); });
  s.notice = drop.item_ids.size() == 1 ? "the waiting prompt was dropped (\u2191 brings it back)"
                                  : "the waiting prompts were dropped (\u2191 brings them back)";
  s.sending_waiting = false;
  s.dirty = true;
  return Effect{std::move(drop)};
}

// A key press on the input line and the transcript: what is left once the
// open dialog, if any, passed it on.
Effect input_key(AppState& s, const term::Key& k, base::SteadyTime now) {
  s.typed_at = now;
  if (s.draft_cleared) {
    s.draft_cleared = false;
    s.dirty = true;
  }
  for (std::optional<base::SteadyTime>* armed : {&s.ctrl_c_armed_at, &s.esc_armed_at}) {
    if (*armed && !within_window(**armed, now)) {
      armed->reset();
      s.dirty = true;
    }
  }
  if (std::optional<Effect> exit = exit_key(s, k, now)) return *exit;
  if (k.code == KeyCode::kChar && k.modifiers == term::kControl) {
    switch (k.ch) {
      case U'l':
        s.redraw_all = true;
        s.dirty = true;
        return no_effect();
      case U'o':
        s.verbose = !s.verbose;
        s.dirty = true;
        return no_effect();
      case U'z':
        s.suspend = true;
        s.dirty = true;
        return no_effect();
      case U'x':
        if (s.queue_waits()) return drop_waiting_prompts(s);
        break;
      default: break;
    }
  }
  if (k.code == KeyCode::kEsc) {
    s.ctrl_c_armed_at.reset();
    s.dirty = true;
    // A running turn: Esc twice interrupts it, and what is typed stays.
    if (s.busy) {
      if (s.esc_armed_at) {
        s.esc_armed_at.reset();
        return Effect{Effect::Cancel{}};
      }
      s.esc_armed_at = now;
      return no_effect();
    }
    s.esc_armed_at.reset();
    // Idle: Esc clears the input line (a command being typed, and its
    // popup, with it); the text becomes the newest history entry, so Up
    // brings it back.
    if (!s.composer.text.empty()) {
      s.composer.set_aside();
      s.slash_selected = 0;
      s.draft_cleared = true;
    }
    return no_effect();
  }
  if (s.ctrl_c_armed_at || s.esc_armed_at) {
    s.ctrl_c_armed_at.reset();
    s.esc_armed_at.reset();
    s.dirty = true;
  }
  return handle_key(s, k);
}

}  // namespace

void note_drawn(AppState& s, base::SteadyTime now) {
  if (!s.modal || s.modal->shown_at || !s.view.dialog_shown) return;
  s.modal->shown_at = now;
}

void settle_dialog(AppState& s, base::SteadyTime now) {
  // Why "y" allowed nothing goes once the dialog allows: a hint under it
  // never contradicts it.
  if (s.refusal) {
    const auto* a = s.modal ? std::get_if<Modal::Approval>(&s.modal->value) : nullptr;
    if (!a || !approval_refusal(s, a->dialog)) {
      s.refusal.reset();
      s.dirty = true;
    }
  }
  if (!s.modal || !opens_unasked(*s.modal) || s.modal->ready) return;
  // The screen tells when keys count again: the pause over, the typing
  // stopped and the input line empty.
  (void)dialog_takes_keys(s, now);
}

Effect handle_terminal(AppState& s, const term::Event& event, base::SteadyTime now) {
  if (std::holds_alternative<term::Resize>(event)) {
    s.dirty = true;
    return no_effect();
  }
  if (const auto* paste = std::get_if<term::Paste>(&event)) {
    const std::string text = unify_line_ends(paste->text);
    // A free-text answer of a question turned to takes the paste; any
    // other goes to the input line, whatever dialog is open: pasted text
    // is never lost, and the dialog waits again, for the draft holds it.
    const auto* q = s.modal ? std::get_if<Modal::Question>(&s.modal->value) : nullptr;
    const bool free_text = q && q->dialog.current < q->dialog.questions.size() &&
                           q->dialog.questions[q->dialog.current].options.empty();
    if (q && free_text && dialog_takes_keys(s, now)) {
      std::get<Modal::Question>(s.modal->value).dialog.type_str(text);
    } else {
      s.composer.insert_str(text);
      s.slash_selected = 0;
      s.typed_at = now;
      if (s.modal && opens_unasked(*s.modal)) {
        s.modal->ready = false;
        s.modal->held_for_typing = true;
      }
    }
    s.dirty = true;
    return no_effect();
  }
  if (const auto* m = std::get_if<term::Mouse>(&event)) return mouse(s, *m);
  const auto* key = std::get_if<term::Key>(&event);
  if (!key || key->kind == term::KeyKind::kRelease) return no_effect();  // focus, release
  const term::Key& k = *key;
  if (s.notice || s.refusal) {
    s.notice.reset();
    s.refusal.reset();
    s.dirty = true;
  }
  if (!s.modal) return input_key(s, k, now);

  if (s.ctrl_c_armed_at && !within_window(*s.ctrl_c_armed_at, now)) s.ctrl_c_armed_at.reset();
  if (std::optional<Effect> exit = exit_key(s, k, now)) return *exit;
  // Ctrl+L repairs the screen under a dialog too.
  if (is_control_char(k, U'l')) {
    s.redraw_all = true;
    s.dirty = true;
    return no_effect();
  }
  if (s.ctrl_c_armed_at) {
    s.ctrl_c_armed_at.reset();
    s.dirty = true;
  }
  // A question or approval opens on its own: it takes a key only from a
  // user who turned to it. Until then keys go on to the input line (the
  // keys of its opening pause too), so that a key typed for the draft
  // never decides a dialog the user has not read; Tab (or, once the
  // typing stopped, an arrow or Esc) turns to it, and so does an empty
  // input line once the pause is over and the typing stopped.
  if (opens_unasked(*s.modal) && !dialog_takes_keys(s, now)) {
    if (turns_to_dialog(s, k, now)) {
      s.modal->ready = true;
      s.modal->held_for_typing = false;
      s.dirty = true;
      return no_effect();
    }
    if (!s.modal->held_for_typing) {
      s.modal->held_for_typing = true;
      s.dirty = true;
    }
    return input_key(s, k, now);
  }
  Effect effect = handle_modal_key(s, k);
  // A key that decided a dialog counts as typing: the dialog after it
  // waits for a key of its own.
  const bool decided = std::holds_alternative<Effect::Approve>(effect.value) ||
                       std::holds_alternative<Effect::Answer>(effect.value) ||
                       std::holds_alternative<Effect::DismissQuestion>(effect.value);
  if (decided) {
    s.typed_at = now;
    s.dialogs_decided = s.waiting_dialogs.empty() ? 0 : s.dialogs_decided + 1;
  }
  return effect;
}

Effect send_waiting(AppState& s) {
  for (const QueuedPrompt& p : s.queued()) {
    if (!s.waits_for_user(p) || p.item_id.empty()) continue;
    s.sending_waiting = true;
    s.sent_waiting.push_back(p.item_id);
    if (!s.busy) s.transcript.push_echo(std::string(base::trim_white_space(p.text)));
    s.dirty = true;
    return Effect{Effect::SendWaiting{p.item_id}};
  }
  s.sending_waiting = false;
  return no_effect();
}

}  // namespace brelm::tui
