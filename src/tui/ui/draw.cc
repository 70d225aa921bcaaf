#include "tui/ui/draw.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "protocol/naming.h"
#include "term/layout.h"
#include "term/widgets.h"
#include "tui/modal.h"
#include "tui/render/markdown.h"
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

// A formatted text made one line: its line feeds are not drawn.
std::string one_line(std::string_view text) {
  std::string out(text);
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
        out.emplace_back(fmt::format("  | {}", line), kDark);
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
    lines.push_back(Line({Span(" ⧗ queued: ", kYellow), Span(std::string(first_chars(s.queued[i], 60)))}));
  }
  term::paragraph(buf, band, lines);
}

void hints(Buffer& buf, Rect band, const AppState& s) {
  Line line;
  if (s.notice) {
    line = Line(fmt::format(" {}", *s.notice), kRed);
  } else if (s.ctrl_c_armed_at) {
    line = Line(" Ctrl+C again to exit · any other key cancels", kYellow);
  } else if (s.esc_armed_at) {
    line = Line(" Esc again to interrupt the turn · any other key cancels", kYellow);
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
  std::vector<Unit> units;
  for (std::size_t pos = 0; pos < c.text.size();) {
    const base::Utf8Step step = base::utf8_decode_at(c.text, pos);
    pos += step.length;
    Unit u;
    if (step.scalar == U'\n') {
      u.text = "⏎";
      u.newline = true;
      u.width = 1;
    } else {
      base::append_utf8(u.text, step.scalar);
      u.width = static_cast<std::size_t>(std::max(base::char_display_width(step.scalar), 0));
    }
    units.push_back(std::move(u));
  }
  const std::size_t cursor = std::min(c.cursor, units.size());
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

void question_lines(const QuestionModal& q, std::vector<Line>& out) {
  for (std::size_t n = 0; n < q.questions.size(); ++n) {
    const Question& question = q.questions[n];
    if (question.header) out.emplace_back(one_line(fmt::format(" {}", *question.header)), kCyan);
    out.emplace_back(one_line(fmt::format(" Q{} {}", n + 1, question.question)));
    if (question.options.empty()) {
      const auto typed = q.free_text.find(question.id);
      out.emplace_back(one_line(fmt::format("   answer: {}", typed == q.free_text.end() ? "" : typed->second)));
      continue;
    }
    const auto toggled = q.toggled.find(question.id);
    for (std::size_t i = 0; i < question.options.size(); ++i) {
      const bool highlighted = n == q.current && i == q.cursor;
      if (question.multi_select) {
        const bool on = toggled != q.toggled.end() &&
                        std::find(toggled->second.begin(), toggled->second.end(), i) != toggled->second.end();
        Style style = on ? kCyan : Style{};
        // The option Space would toggle.
        style.reversed = highlighted;
        out.emplace_back(one_line(fmt::format("   {} {}", on ? "[x]" : "[ ]", question.options[i])), style);
      } else {
        out.emplace_back(one_line(fmt::format("   {} {}", highlighted ? "( )" : " ", question.options[i])),
                         highlighted ? kCyan : Style{});
      }
    }
  }
  out.emplace_back(" Enter answer · Space toggle · Up/Down move", kDark);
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

void help_lines(std::vector<Line>& out) {
  for (const auto& [key, description] : help_rows()) {
    std::string padded = key;
    for (std::size_t n = base::count_scalars(key); n < 18; ++n) padded += ' ';
    out.emplace_back(one_line(fmt::format(" {} {}", padded, description)));
  }
}

void dialog(Buffer& buf, Rect frame, const Modal& modal) {
  std::size_t base_height = 10;
  if (std::holds_alternative<Modal::Help>(modal.value)) base_height = 16;
  if (const auto* q = std::get_if<Modal::Question>(&modal.value)) {
    base_height = std::max<std::size_t>(4 * q->dialog.questions.size() + 3, 8);
  }
  const uint16_t width = static_cast<uint16_t>(std::max(3 * uint32_t{frame.width} / 5, uint32_t{20}));
  const uint16_t height =
      static_cast<uint16_t>(std::min<std::size_t>(frame.height >= 2 ? frame.height - 2 : 0, base_height));
  const Rect area{static_cast<uint16_t>(frame.x + (frame.width > width ? (frame.width - width) / 2 : 0)),
                  static_cast<uint16_t>(frame.y + (frame.height > height ? (frame.height - height) / 2 : 0)),
                  width, height};
  if (area.empty()) return;
  term::clear(buf, area);
  const Rect inner = term::block(buf, area, term::Borders::kAll, kCyan);
  std::vector<Line> lines;
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Modal::Question>) {
          question_lines(m.dialog, lines);
        } else if constexpr (std::is_same_v<T, Modal::Approval>) {
          lines.emplace_back(" approval required", kYellow);
          lines.emplace_back(one_line(fmt::format(" tool: {}", m.dialog.tool_name)));
          lines.emplace_back(one_line(fmt::format(" args: {}", m.dialog.arguments)));
          lines.emplace_back(" y allow · n deny", kDark);
        } else if constexpr (std::is_same_v<T, Modal::SessionPicker> || std::is_same_v<T, Modal::ModelPicker>) {
          picker_lines(m.picker, inner.height, lines);
        } else {
          help_lines(lines);
        }
      },
      modal.value);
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
  if (s.modal) dialog(frame, area, *s.modal);
}

}  // namespace brelm::tui::ui
