#include "tui/ui/draw.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "base/grapheme.h"
#include "base/utf8.h"
#include "protocol/naming.h"
#include "term/layout.h"
#include "term/widgets.h"
#include "tui/modal.h"
#include "tui/render/markdown.h"
#include "tui/render/text.h"
#include "tui/render/wrapping.h"
#include "tui/slash.h"

namespace brelm::tui::ui {
namespace {

using term::Buffer;
using term::Line;
using term::Rect;
using term::Span;
using term::Style;

const Style kDark = term::colour(term::kDarkGray);
const Style kCyan = term::colour(term::kCyan);
const Style kYellow = term::colour(term::kYellow);
const Style kRed = term::colour(term::kRed);
const Style kReversed{.reversed = true};
const Style kCyanBold{.fg = term::kCyan, .bold = true};

constexpr std::string_view kSpinner[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};

std::string_view spinner(uint64_t tick) { return kSpinner[tick % 10]; }

// The first `n` characters of `text`.
std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) pos += base::utf8_decode_at(text, pos).length;
  return text.substr(0, pos);
}

// A formatted text made one line: its line feeds are not drawn, its tabs
// are spaces.
std::string one_line(std::string_view text) {
  std::string out = render::expand_tabs(text);
  std::erase(out, '\n');
  return out;
}

// Lines from the top of `area`, not wrapped.
void draw_lines(Buffer& buf, Rect area, const std::vector<const Line*>& lines) {
  const Rect r = area.intersect(buf.area());
  for (std::size_t row = 0; row < lines.size() && row < r.height; ++row) {
    buf.set_line(r.x, static_cast<uint16_t>(r.y + row), *lines[row], r.right());
  }
}

void status_line(Buffer& buf, Rect band, const AppState& s) {
  std::string label = "no session";
  if (s.title) {
    label = *s.title;
  } else if (s.session_id) {
    label = first_chars(*s.session_id, 12);
  }
  Span connection;
  if (const auto* r = std::get_if<Reconnecting>(&s.connection)) {
    connection = Span(fmt::format("⚠ reconnecting (attempt {})", r->attempt), kRed);
  } else {
    connection = Span("● connected", term::colour(term::kGreen));
  }
  const Line line({Span(fmt::format(" {} ", protocol::product::kDisplayName), Style{.bold = true}),
                   Span(fmt::format(" {} ", label)), std::move(connection),
                   s.busy ? Span(fmt::format(" {} ", spinner(s.tick)), kCyan) : Span()});
  term::paragraph(buf, band, std::span(&line, 1));
}

// The live reply and the turn's spinner, under the items.
std::vector<Line> live_lines(const AppState& s, uint16_t width) {
  std::vector<Line> out;
  if (s.live) {
    const LiveStream& live = *s.live;
    out.emplace_back(" streaming ", kCyanBold);
    if (s.verbose && !live.reasoning.empty()) {
      for (std::string_view line : render::markdown::split_lines(live.reasoning)) {
        out.emplace_back("  | " + render::expand_tabs(line), kDark);
      }
    }
    wrap_markdown(live.text, width, out);
    if (live.first_chunk_at && live.last_chunk_at && *live.first_chunk_at < *live.last_chunk_at) {
      const double seconds = static_cast<double>(*live.last_chunk_at - *live.first_chunk_at) / 1000.0;
      const double rate = static_cast<double>(live.chars) * 0.25 / seconds;
      if (rate > 0) out.emplace_back(fmt::format("  {:.1f} tok/s", rate), kDark);
    }
  }
  if (s.busy) out.emplace_back(fmt::format(" {} thinking…", spinner(s.tick)), kCyan);
  return out;
}

void transcript(Buffer& buf, Rect band, const AppState& s, LineCache& cache) {
  const uint16_t width = band.width >= 2 ? band.width - 2 : 0;
  const uint16_t height = band.height >= 2 ? band.height - 2 : 0;
  cache.update(s.transcript, width, s.verbose);
  const std::vector<Line> live = live_lines(s, width);
  const std::size_t items = cache.line_count();
  const bool loading = !s.transcript.loaded && items == 0;
  const std::size_t head = loading ? 1 : items;  // the lines before the live ones
  const std::size_t total = head + live.size();
  s.view.width = width;
  s.view.lines = total;
  s.view.height = height;
  s.view.item_lines = &chat_item_line_count;
  if (height == 0) return;

  const std::size_t window = std::size_t{height} + s.scroll.value_or(0);
  const std::size_t skip = total > window ? total - window : 0;
  static const Line kLoadMore("── load more (PgUp) ──", kDark);
  static const Line kLoading(" transcript loading… ", kDark);
  std::vector<const Line*> shown;
  shown.reserve(height);
  // The hint takes the first row and pushes the window down by one.
  if (total <= window && s.has_older) shown.push_back(&kLoadMore);
  const std::size_t take = height - shown.size();
  const std::size_t end = std::min(total, skip + take);
  if (skip < head) {
    if (loading) {
      shown.push_back(&kLoading);
    } else {
      cache.lines(skip, std::min(head, end) - skip, shown);
    }
  }
  for (std::size_t i = std::max(skip, head); i < end; ++i) shown.push_back(&live[i - head]);
  draw_lines(buf, Rect{static_cast<uint16_t>(band.x + 1), static_cast<uint16_t>(band.y + 1), width, height},
             shown);
}

void queue(Buffer& buf, Rect band, const AppState& s) {
  std::vector<Line> lines;
  for (std::size_t i = 0; i < s.queued.size() && i < band.height; ++i) {
    lines.push_back(Line({Span(" ⧗ queued: ", kYellow), Span(one_line(first_chars(s.queued[i], 60)))}));
  }
  term::paragraph(buf, band, lines);
}

// What was lost, when the next attempt comes, and after a few attempts
// (or once the server process has ended) how to leave.
Line reconnect_hint(const Reconnecting& r) {
  const uint64_t seconds = (r.delay_ms + 999) / 1000;
  if (r.server_exit) return Line(fmt::format(" ⚠ the server process {} · Ctrl+C twice quits", *r.server_exit), kRed);
  if (r.attempt > kAttemptsBeforeGivingAdvice) {
    return Line(fmt::format(" ⚠ server not answering (attempt {}, next in {} s) · Ctrl+C twice quits", r.attempt,
                            seconds),
                kRed);
  }
  if (r.delay_ms == 0) return Line(" ⚠ server connection lost · reconnecting · input kept", kYellow);
  return Line(fmt::format(" ⚠ server connection lost · retry {} in {} s · input kept", r.attempt, seconds), kYellow);
}

void hints(Buffer& buf, Rect band, const AppState& s) {
  Line line;
  if (s.notice) {
    line = Line(one_line(fmt::format(" {}", *s.notice)), kRed);
  } else if (s.ctrl_c_armed_at) {
    line = Line(" Ctrl+C again to exit · any other key cancels", kYellow);
  } else if (s.esc_armed_at) {
    line = Line(" Esc again to interrupt the turn · any other key cancels", kYellow);
  } else if (const auto* r = std::get_if<Reconnecting>(&s.connection)) {
    line = reconnect_hint(*r);
  } else if (s.scroll) {
    line = Line(" scroll — G bottom · PgUp/PgDn page", kCyan);
  } else if (s.busy) {
    line = Line(" Esc×2 interrupt · Ctrl+C×2 exit · Ctrl+O verbose");
  } else {
    line = Line(" Ctrl+C exit · Ctrl+O verbose · Ctrl+L redraw · PgUp scroll");
  }
  term::paragraph(buf, band, std::span(&line, 1));
}

// The composer's one line in `width` cells: the cursor a reversed cell, a
// line feed "⏎", the start left out as far as the cursor needs.
Line composer_line(const Composer& c, uint16_t width) {
  struct Unit {
    std::string text;
    bool newline = false;
    std::size_t width = 0;
  };
  // One unit per grapheme cluster, with the characters it holds: the
  // cursor counts characters and stands where a unit starts.
  std::vector<Unit> units;
  std::vector<std::size_t> first_char;  // of each unit
  std::size_t chars = 0;
  std::size_t column = 0;  // from the last line feed, for tab stops
  for (std::size_t pos = 0; pos < c.text.size();) {
    const std::size_t length = base::grapheme_length(c.text, pos);
    const std::string_view cluster = std::string_view(c.text).substr(pos, length);
    pos += length;
    first_char.push_back(chars);
    chars += base::count_scalars(cluster);
    Unit u;
    if (cluster == "\n") {
      u.text = "⏎";
      u.newline = true;
      u.width = 1;
      column = 0;
    } else if (cluster == "\t") {
      u.width = render::kTabStop - column % render::kTabStop;
      u.text.assign(u.width, ' ');
      column += u.width;
    } else {
      u.text = cluster;
      u.width = static_cast<std::size_t>(std::max(base::cluster_display_width(cluster), 0));
      column += u.width;
    }
    units.push_back(std::move(u));
  }
  // The unit the cursor stands on (the one holding its character).
  std::size_t cursor = units.size();
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (first_char[i] >= c.cursor || (i + 1 < units.size() && first_char[i + 1] > c.cursor)) {
      cursor = i;
      break;
    }
  }
  if (c.cursor >= chars) cursor = units.size();
  Unit at_cursor{" ", false, 1};
  if (cursor < units.size()) {
    at_cursor = units[cursor];
    // A character of no width (a combining mark, a control) on a space,
    // so that the cursor still shows.
    if (at_cursor.width == 0) at_cursor = Unit{" " + at_cursor.text, false, 1};
  }
  std::size_t before = 0;
  for (std::size_t i = 0; i < cursor; ++i) before += units[i].width;
  std::size_t start = 0;
  while (start < cursor && before + at_cursor.width > width) before -= units[start++].width;

  Line line;
  const auto add = [&](std::string_view text, Style style) {
    if (!line.spans.empty() && line.spans.back().style == style) {
      line.spans.back().text += text;
    } else {
      line.spans.emplace_back(std::string(text), style);
    }
  };
  for (std::size_t i = start; i < cursor; ++i) add(units[i].text, units[i].newline ? kDark : Style{});
  line.spans.emplace_back(at_cursor.text, kReversed);
  for (std::size_t i = cursor + 1; i < units.size(); ++i) add(units[i].text, units[i].newline ? kDark : Style{});
  return line;
}

void input_box(Buffer& buf, Rect band, const AppState& s) {
  const Rect inner = term::block(buf, band, term::Borders::kTop, Style{});
  if (inner.empty()) return;
  const Line line = s.composer.text.empty()
                        ? Line(" type a message (Enter send · Ctrl+J newline · / commands)", kDark)
                        : composer_line(s.composer, inner.width);
  term::paragraph(buf, inner, std::span(&line, 1));
}

void slash_popup(Buffer& buf, Rect input, const AppState& s) {
  if (!in_slash_mode(s.composer.text)) return;
  const std::vector<const SlashCommand*> matches = filter(without_leading_slashes(s.composer.text));
  if (matches.empty()) return;
  const std::size_t n = matches.size();
  const uint16_t rows = static_cast<uint16_t>(std::min<std::size_t>(n, 8));
  const std::size_t selected = std::min(s.slash_selected, n - 1);
  const Rect area{input.x, static_cast<uint16_t>(input.y >= rows ? input.y - rows : 0), input.width, rows};
  term::clear(buf, area);
  std::vector<Line> lines;
  for (std::size_t i = 0; i < n; ++i) {
    lines.emplace_back(fmt::format(" /{} — {}", matches[i]->name, matches[i]->description),
                       i == selected ? kReversed : Style{});
  }
  term::paragraph(buf, area, lines);
}

void footer(Buffer& buf, Rect band, const AppState& s) {
  Line line({Span(fmt::format(" {}", protocol::product::kDisplayName), kCyanBold),
             Span(fmt::format(" {}", s.server_url))});
  if (s.context_pressure) {
    const double p = std::isnan(*s.context_pressure) ? 0.0 : *s.context_pressure;
    const int filled = static_cast<int>(std::clamp(std::round(p * 10), 0.0, 10.0));
    const double percent = std::max(std::round(p * 100), 0.0);
    std::string gauge;
    for (int i = 0; i < 10; ++i) gauge += i < filled ? "▓" : "░";
    gauge += fmt::format(" {}%", static_cast<uint64_t>(percent));
    const Style style = p >= 0.8 ? kRed : p >= 0.6 ? kYellow : kDark;
    line.spans.emplace_back("  ");
    line.spans.emplace_back(std::move(gauge), style);
  }
  term::paragraph(buf, band, std::span(&line, 1));
}

// The width of a dialog in a frame `frame_width` wide: three fifths of
// it, but up to 72 columns where the frame has room, so that commands and
// paths wrap less; never under 20 (a narrower frame clips it).
uint16_t dialog_width(uint16_t frame_width) {
  const uint32_t three_fifths = 3 * uint32_t{frame_width} / 5;
  const uint32_t roomy = std::min<uint32_t>(frame_width >= 2 ? frame_width - 2 : 0, 72);
  return static_cast<uint16_t>(std::max({three_fifths, roomy, uint32_t{20}}));
}

// `text` after `prefix`, wrapped at `width`: each of its lines (tabs
// expanded) wrapped in the room after the prefix, the lines after the
// first indented as far as the prefix reaches.
void hanging(std::vector<Line>& out, std::string_view prefix, std::string_view text, Style style,
             std::size_t width) {
  const std::size_t indent = base::display_width(prefix);
  const std::size_t room = width > indent ? width - indent : 1;
  const std::string pad(indent, ' ');
  bool first = true;
  const auto add = [&](std::vector<Span> spans) {
    Line line;
    line.spans.emplace_back(std::string(first ? prefix : std::string_view(pad)));
    for (Span& span : spans) line.spans.push_back(std::move(span));
    out.push_back(std::move(line));
    first = false;
  };
  for (std::string_view piece : render::markdown::split_lines(text)) {
    const Span span(render::expand_tabs(piece), style);
    for (Line& wrapped : render::wrapping::wrap_spans(std::span(&span, 1), room)) add(std::move(wrapped.spans));
  }
  if (first) add({});
}

// The content of a question dialog at `width`, and the line of the
// highlighted option (or free-text answer) of the current question.
std::size_t question_lines(const QuestionModal& q, std::size_t width, std::vector<Line>& out) {
  std::size_t highlight = 0;
  for (std::size_t n = 0; n < q.questions.size(); ++n) {
    const Question& question = q.questions[n];
    if (n == q.current) highlight = out.size();
    if (question.header) hanging(out, " ", *question.header, kCyan, width);
    hanging(out, fmt::format(" Q{} ", n + 1), question.question, Style{}, width);
    if (question.options.empty()) {
      const auto typed = q.free_text.find(question.id);
      if (n == q.current) highlight = out.size();
      hanging(out, "   answer: ", typed == q.free_text.end() ? "" : typed->second, Style{}, width);
      continue;
    }
    const auto toggled = q.toggled.find(question.id);
    for (std::size_t i = 0; i < question.options.size(); ++i) {
      const bool highlighted = n == q.current && i == q.cursor;
      if (highlighted) highlight = out.size();
      if (question.multi_select) {
        const bool on = toggled != q.toggled.end() &&
                        std::find(toggled->second.begin(), toggled->second.end(), i) != toggled->second.end();
        Style style = on ? kCyan : Style{};
        // The option Space would toggle.
        style.reversed = highlighted;
        hanging(out, on ? "   [x] " : "   [ ] ", question.options[i], style, width);
      } else {
        hanging(out, highlighted ? "   ( ) " : "     ", question.options[i], highlighted ? kCyan : Style{}, width);
      }
    }
  }
  return highlight;
}

// The content of an approval dialog at `width`: the tool and every
// argument, wrapped; the escalation in red.
void approval_lines(const ApprovalModal& a, std::size_t width, std::vector<Line>& out) {
  out.emplace_back(" approval required", kYellow);
  hanging(out, " tool: ", a.tool_name, Style{}, width);
  for (const ApprovalField& field : a.fields) {
    const Style style = field.key == "sandbox_permissions" ? kRed : Style{};
    const std::string text = render::visible_controls(field.text);
    const std::string label = field.key.empty() ? " " : fmt::format(" {}: ", field.key);
    if (text.find('\n') == std::string::npos && base::display_width(label) <= width / 2) {
      hanging(out, label, text, style, width);
    } else {
      if (!field.key.empty()) out.emplace_back(fmt::format(" {}:", field.key));
      hanging(out, "   ", text, style, width);
    }
  }
}

// The items of a picker that fit `rows`, the selected one among them, and
// the hint under them.
void picker_lines(const PickerModal& p, std::size_t rows, std::vector<Line>& out) {
  if (p.items.empty()) {
    out.emplace_back(" (empty)");
  } else {
    const std::size_t selected = std::min(p.selected, p.items.size() - 1);
    std::size_t shown = p.items.size();
    if (shown + 1 > rows) shown = rows > 1 ? rows - 1 : rows;  // the hint keeps its row
    const std::size_t first = selected >= shown ? selected + 1 - shown : 0;
    for (std::size_t i = first; i < first + shown && i < p.items.size(); ++i) {
      out.emplace_back(one_line(fmt::format(" {}", p.items[i].label)), i == p.selected ? kReversed : Style{});
    }
  }
  out.emplace_back(" Enter select · Esc cancel", kDark);
}

// The help rows: the key in a column of 18 and its description beside
// it, wrapped under itself; in a narrow dialog the description under its
// key instead.
void help_lines(std::size_t width, std::vector<Line>& out) {
  constexpr std::size_t kKeyColumn = 18;
  const bool beside = width >= kKeyColumn + 2 + 24;
  for (const auto& [key, description] : help_rows()) {
    if (!beside) {
      hanging(out, " ", key, Style{.bold = true}, width);
      hanging(out, "   ", description, Style{}, width);
      continue;
    }
    std::string padded = " " + key;
    for (std::size_t n = base::count_scalars(key); n < kKeyColumn; ++n) padded += ' ';
    hanging(out, padded + " ", description, Style{}, width);
  }
}

// A dialog's rectangle: `width` wide, `height` high (at most the frame's
// height less 2), centred in the frame.
Rect dialog_area(Rect frame, uint16_t width, std::size_t height) {
  const uint16_t h = static_cast<uint16_t>(std::min<std::size_t>(frame.height >= 2 ? frame.height - 2 : 0, height));
  return Rect{static_cast<uint16_t>(frame.x + (frame.width > width ? (frame.width - width) / 2 : 0)),
              static_cast<uint16_t>(frame.y + (frame.height > h ? (frame.height - h) / 2 : 0)), width, h};
}

// `content` from line `first`, as many as `rows` hold, then `hint` on the
// inner area's last row.
void scrolled(Buffer& buf, Rect inner, const std::vector<Line>& content, std::size_t first, const Line& hint) {
  if (inner.empty()) return;
  const std::size_t rows = inner.height - 1u;
  std::vector<const Line*> shown;
  for (std::size_t i = first; i < content.size() && shown.size() < rows; ++i) shown.push_back(&content[i]);
  draw_lines(buf, inner, shown);
  draw_lines(buf, Rect{inner.x, static_cast<uint16_t>(inner.y + rows), inner.width, 1}, {&hint});
}

void dialog(Buffer& buf, Rect frame, const AppState& s) {
  const Modal& modal = *s.modal;
  const uint16_t width = dialog_width(frame.width);
  const std::size_t inner_width = width - 2u;
  std::vector<Line> lines;
  // Dialogs that scroll: their content, the first line shown and the hint.
  if (const auto* a = std::get_if<Modal::Approval>(&modal.value)) {
    approval_lines(a->dialog, inner_width, lines);
    const Rect area = dialog_area(frame, width, std::max<std::size_t>(lines.size() + 3, 10));
    if (area.empty()) return;
    term::clear(buf, area);
    const Rect inner = term::block(buf, area, term::Borders::kAll, kCyan);
    const std::size_t rows = inner.height > 0 ? inner.height - 1u : 0;
    const std::size_t total = lines.size();
    const std::size_t first = std::min(a->dialog.scroll, total > rows ? total - rows : 0);
    s.view.dialog_id = a->dialog.approval_id;
    s.view.dialog_lines = total;
    s.view.dialog_rows = rows;
    const bool all_seen = a->dialog.seen_end || first + rows >= total;
    const std::string place = fmt::format("{}-{}/{}", first + 1, std::min(first + rows, total), total);
    Line hint;
    if (all_seen) {
      hint = Line(total > rows ? fmt::format(" y allow · n deny · ↑↓ PgUp PgDn scroll · {}", place)
                               : std::string(" y allow · n deny"),
                  kDark);
    } else if (a->dialog.asked_early) {
      hint = Line(fmt::format(" read to the end before allowing: ↓ PgDn End · n deny · {}", place), kRed);
    } else {
      hint = Line(fmt::format(" n deny · ↓ PgDn End read on to allow · {}", place), kYellow);
    }
    scrolled(buf, inner, lines, first, hint);
    return;
  }
  if (const auto* q = std::get_if<Modal::Question>(&modal.value)) {
    const std::size_t highlight = question_lines(q->dialog, inner_width, lines);
    const Rect area = dialog_area(frame, width, std::max<std::size_t>(lines.size() + 3, 8));
    if (area.empty()) return;
    term::clear(buf, area);
    const Rect inner = term::block(buf, area, term::Borders::kAll, kCyan);
    const std::size_t rows = inner.height > 0 ? inner.height - 1u : 0;
    const std::size_t total = lines.size();
    // The highlighted line in the middle of what fits, when all does not.
    std::size_t first = highlight > rows / 2 ? highlight - rows / 2 : 0;
    first = std::min(first, total > rows ? total - rows : 0);
    static const Line kHint(" Enter answer · Space toggle · Up/Down move", kDark);
    scrolled(buf, inner, lines, first, kHint);
    return;
  }
  if (const auto* help = std::get_if<Modal::Help>(&modal.value)) {
    help_lines(inner_width, lines);
    const Rect area = dialog_area(frame, width, lines.size() + 2);
    if (area.empty()) return;
    term::clear(buf, area);
    const Rect inner = term::block(buf, area, term::Borders::kAll, kCyan);
    s.view.dialog_id = std::string(kHelpDialog);
    if (lines.size() <= inner.height) {
      s.view.dialog_lines = lines.size();
      s.view.dialog_rows = inner.height;
      term::paragraph(buf, inner, lines);
      return;
    }
    // Too many rows: they scroll above a hint.
    const std::size_t rows = inner.height > 0 ? inner.height - 1u : 0;
    const std::size_t first = std::min(help->scroll, lines.size() > rows ? lines.size() - rows : 0);
    s.view.dialog_lines = lines.size();
    s.view.dialog_rows = rows;
    const Line hint(fmt::format(" ↑↓ PgUp PgDn more · {}-{}/{} · other keys close", first + 1,
                                std::min(first + rows, lines.size()), lines.size()),
                    kDark);
    scrolled(buf, inner, lines, first, hint);
    return;
  }
  const Rect area = dialog_area(frame, width, 10);
  if (area.empty()) return;
  term::clear(buf, area);
  const Rect inner = term::block(buf, area, term::Borders::kAll, kCyan);
  if (const auto* p = std::get_if<Modal::SessionPicker>(&modal.value)) picker_lines(p->picker, inner.height, lines);
  if (const auto* p = std::get_if<Modal::ModelPicker>(&modal.value)) picker_lines(p->picker, inner.height, lines);
  term::paragraph(buf, inner, lines);
}

}  // namespace

void draw(Buffer& frame, const AppState& s, LineCache& cache) {
  const Rect area = frame.area();
  using C = term::RowConstraint;
  // When the screen is too low, rows go first to the input box, then the
  // status line, the notice, the footer, the queue; the transcript last.
  const uint16_t queue_rows = static_cast<uint16_t>(std::clamp<std::size_t>(s.queued.size(), 1, UINT16_MAX));
  const C bands[] = {C::exact(1, 1),          C::at_least(5, 5), C::exact(queue_rows, 4),
                     C::exact(1, 2),          C::exact(3, 0),    C::exact(1, 3)};
  const std::vector<Rect> rows = term::split_rows(area, bands);
  status_line(frame, rows[0], s);
  transcript(frame, rows[1], s, cache);
  queue(frame, rows[2], s);
  hints(frame, rows[3], s);
  input_box(frame, rows[4], s);
  slash_popup(frame, rows[4], s);
  footer(frame, rows[5], s);
  if (s.modal) dialog(frame, area, s);
}

}  // namespace brelm::tui::ui
