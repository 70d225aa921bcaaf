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

// The brand, the session's title (or the start of its id), the connection,
// the model and the spinner. A long title gives way: everything after it
// stays on screen, the brand going first where even that does not fit.
// The current session's name: its title, else the start of its id.
std::string session_label(const AppState& s) {
  if (s.title) return *s.title;
  if (s.session_id) return std::string(first_chars(*s.session_id, 12));
  return "no session";
}

// Another session keeps a question or an approval for the user.
std::optional<Span> others_waiting(const AppState& s) {
  if (s.parked_dialogs.empty()) return std::nullopt;
  bool approval = false;
  for (const auto& [id, dialogs] : s.parked_dialogs) {
    for (const Modal& m : dialogs) approval = approval || std::holds_alternative<Modal::Approval>(m.value);
  }
  return Span(approval ? "  ⧗ a session waits for an approval" : "  ⧗ a session waits for an answer", kYellow);
}

void status_line(Buffer& buf, Rect band, const AppState& s) {
  const std::string label = session_label(s);
  Span connection;
  if (const auto* r = std::get_if<Reconnecting>(&s.connection)) {
    // A server known to have ended is not reconnected to.
    connection = r->server_exit ? Span("✗ server ended", kRed)
                                : Span(fmt::format("⚠ reconnecting (attempt {})", r->attempt), kRed);
  } else {
    connection = Span("● connected", term::colour(term::kGreen));
  }
  Span model;
  if (s.no_provider) {
    model = Span("  ⚠ no model provider", kYellow);
  } else if (const std::optional<std::string>& used = s.model ? s.model : s.default_model; used && s.model_known) {
    // A session without a selection of its own answers with the default.
    model = Span("  " + used->substr(used->find('/') + 1), kDark);
  } else if (s.model) {
    model = Span("  " + s.model->substr(s.model->find('/') + 1), kDark);
  } else if (s.model_known) {
    model = Span("  ⚠ no model", kYellow);
  }
  Span waits = others_waiting(s).value_or(Span());
  Span spin = s.busy ? Span(fmt::format(" {} ", spinner(s.tick)), kCyan) : Span();
  Span brand(fmt::format(" {} ", protocol::product::kDisplayName), Style{.bold = true});
  const std::size_t after = base::display_width(connection.text) + base::display_width(model.text) +
                            base::display_width(waits.text) + base::display_width(spin.text);
  std::size_t room = band.width > after + 2 ? band.width - after - 2 : 0;
  if (room < base::display_width(brand.text) + 4) {
    brand = Span();
  } else {
    room -= base::display_width(brand.text);
  }
  const Line line({std::move(brand), Span(fmt::format(" {} ", render::fit_width(label, room))),
                   std::move(connection), std::move(model), std::move(waits), std::move(spin)});
  term::paragraph(buf, band, std::span(&line, 1));
}

// The first of `variants` (longest first) that fits `width` cells, else
// the last.
std::string_view fitting(std::initializer_list<std::string_view> variants, std::size_t width) {
  for (std::string_view v : variants) {
    if (base::display_width(v) <= width) return v;
  }
  return *(variants.end() - 1);
}

// A line of the first of `variants` that fits `width` cells, in `style`.
Line fitted(std::initializer_list<std::string_view> variants, std::size_t width, Style style = {}) {
  return Line(std::string(fitting(variants, width)), style);
}

// The live reply and the turn's spinner, under the items.
std::vector<Line> live_lines(const AppState& s, uint16_t width) {
  std::vector<Line> out;
  if (s.live) {
    const LiveStream& live = *s.live;
    // Streaming once text comes; before, it waits for the reply (or for
    // the retry of a failed call).
    out.emplace_back(live.chars > 0 ? " streaming " : s.retrying ? " retrying " : " waiting for the reply ",
                     kCyanBold);
    if (s.verbose && !live.reasoning.empty()) reasoning_lines(live.reasoning, width, out);
    wrap_markdown(live.text, width, out);
    if (live.first_chunk_at && live.last_chunk_at && *live.first_chunk_at < *live.last_chunk_at) {
      const double seconds = static_cast<double>(*live.last_chunk_at - *live.first_chunk_at) / 1000.0;
      const double rate = static_cast<double>(live.chars) * 0.25 / seconds;
      if (rate > 0) out.emplace_back(fmt::format("  {:.1f} tok/s", rate), kDark);
    }
  }
  // The spinner says the turn works on while nothing shows it; under
  // text that streams it would say the model thinks while it writes.
  const bool streaming = s.live && s.live->chars > 0;
  if (s.busy && !streaming) out.emplace_back(fmt::format(" {} thinking…", spinner(s.tick)), kCyan);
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

// The queued prompts, after the reply they wait for; "waiting" those an
// interrupt left to the user.
void queue(Buffer& buf, Rect band, const AppState& s) {
  std::vector<Line> lines;
  const std::vector<QueuedPrompt>& queued = s.queued();
  for (std::size_t i = 0; i < queued.size() && i < band.height; ++i) {
    const char* label = s.waits_for_user(queued[i]) ? " ⧗ waiting: " : " ⧗ queued: ";
    lines.push_back(Line({Span(label, kYellow), Span(render::visible_controls(one_line(first_chars(queued[i].text, 60))))}));
  }
  term::paragraph(buf, band, lines);
}

// What was lost, when the next attempt comes, and after a few attempts
// (or once the server process has ended) how to leave; in `width` cells.
Line reconnect_hint(const Reconnecting& r, std::size_t width) {
  const uint64_t seconds = (r.delay_ms + 999) / 1000;
  if (r.server_exit) {
    const std::string full = fmt::format(" ⚠ the server process {} · Ctrl+C twice quits", *r.server_exit);
    return fitted({full, " ⚠ server ended · Ctrl+C twice quits"}, width, kRed);
  }
  if (r.attempt > kAttemptsBeforeGivingAdvice) {
    const std::string full = fmt::format(
        " ⚠ server not answering (attempt {}, next in {} s) · Ctrl+C twice quits", r.attempt, seconds);
    return fitted({full, " ⚠ server not answering · Ctrl+C twice quits"}, width, kRed);
  }
  if (r.delay_ms == 0) {
    return fitted({" ⚠ server connection lost · reconnecting · input kept",
                   " ⚠ connection lost · reconnecting"},
                  width, kYellow);
  }
  const std::string full = fmt::format(" ⚠ server connection lost · retry {} in {} s · input kept", r.attempt, seconds);
  const std::string short_form = fmt::format(" ⚠ connection lost · retry in {} s", seconds);
  return fitted({full, short_form}, width, kYellow);
}

// The notice, a confirmation armed, or the keys that matter now, each in
// the longest form that fits the row.
void hints(Buffer& buf, Rect band, const AppState& s) {
  const std::size_t w = band.width;
  Line line;
  if (s.notice || s.refusal) {
    line = Line(one_line(fmt::format(" {}", s.notice ? *s.notice : *s.refusal)), kRed);
  } else if (s.ctrl_c_armed_at) {
    line = fitted({" Ctrl+C again to exit · any other key cancels", " Ctrl+C again to exit"}, w, kYellow);
  } else if (s.esc_armed_at) {
    line = fitted({" Esc again to interrupt the turn · any other key cancels",
                   " Esc again to interrupt the turn", " Esc again to interrupt"},
                  w, kYellow);
  } else if (const auto* r = std::get_if<Reconnecting>(&s.connection)) {
    line = reconnect_hint(*r, w);
  } else if (s.draft_cleared) {
    line = fitted({" input cleared · ↑ brings it back", " ↑ brings it back"}, w, kCyan);
  } else if (s.queue_waits()) {
    line = fitted({" ⧗ waiting since the interrupt · Enter sends · Ctrl+X drops",
                   " ⧗ Enter sends · Ctrl+X drops", " Enter sends · ^X drops",
                   " ⏎ sends · ^X drops"},
                  w, kYellow);
  } else if (s.scroll) {
    line = fitted({" scroll — G bottom · PgUp/PgDn page", " G bottom · PgUp/PgDn"}, w, kCyan);
  } else if (s.busy) {
    line = fitted({" Esc×2 interrupt · Ctrl+C×2 exit · Ctrl+O verbose",
                   " Esc×2 interrupt · Ctrl+C×2 exit", " Esc×2 interrupt"},
                  w);
  } else if (s.no_provider && !s.provider_remedy.empty()) {
    // "openai-api: set OPENAI_API_API_KEY": the variable, named.
    const std::string& r = s.provider_remedy;
    const std::size_t colon = r.find(": ");
    const std::string route = r.substr(0, colon);
    const std::string remedy = colon == std::string::npos ? r : r.substr(colon + 2);
    line = fitted({" ⚠ no model provider: " + remedy + " (route " + route +
                       ") and start again, or run `brelm setup`",
                   " ⚠ no model provider: " + remedy + ", or run brelm setup", " ⚠ " + remedy},
                  w, kYellow);
  } else if (s.no_provider) {
    line = fitted({" ⚠ no model provider is set up: run `brelm setup` in a shell",
                   " ⚠ no model provider: run brelm setup", " ⚠ run brelm setup"},
                  w, kYellow);
  } else if (s.model_known && !s.model && !s.default_model) {
    line = fitted({" ⚠ this session has no model: /model picks one", " ⚠ no model: /model"}, w, kYellow);
  } else {
    line = fitted({" Ctrl+C exit · Ctrl+O verbose · Ctrl+L redraw · PgUp scroll",
                   " Ctrl+C exit · Ctrl+O verbose · PgUp scroll", " Ctrl+C exit · PgUp scroll · /help",
                   " /help"},
                  w);
  }
  term::paragraph(buf, band, std::span(&line, 1));
}

// One line of the composer's text in `width` cells: the cursor (a count of
// characters into the line; none on another line) a reversed cell, the
// start left out as far as the cursor needs.
Line composer_line(std::string_view text, std::optional<std::size_t> cursor_at, uint16_t width) {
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
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t length = base::grapheme_length(text, pos);
    const std::string_view cluster = text.substr(pos, length);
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
  const std::size_t at = cursor_at.value_or(0);
  std::size_t cursor = units.size();
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (first_char[i] >= at || (i + 1 < units.size() && first_char[i + 1] > at)) {
      cursor = i;
      break;
    }
  }
  if (at >= chars) cursor = units.size();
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
  if (!cursor_at) {
    for (const Unit& u : units) add(u.text, u.newline ? kDark : Style{});
    return line;
  }
  for (std::size_t i = start; i < cursor; ++i) add(units[i].text, units[i].newline ? kDark : Style{});
  line.spans.emplace_back(at_cursor.text, kReversed);
  for (std::size_t i = cursor + 1; i < units.size(); ++i) add(units[i].text, units[i].newline ? kDark : Style{});
  return line;
}

// The composer's lines, as many as `rows` hold around the cursor's line.
struct ComposerView {
  std::vector<Line> lines;
  std::size_t first = 0;  // the first line shown
  std::size_t count = 0;  // of the text's lines
};

ComposerView composer_lines(const Composer& c, uint16_t width, std::size_t rows) {
  std::vector<std::pair<std::string_view, std::size_t>> pieces;  // a line and its first character
  const std::string_view text = c.text;
  std::size_t chars = 0;
  for (std::size_t from = 0;;) {
    const std::size_t feed = text.find('\n', from);
    const std::string_view piece = text.substr(from, feed == std::string_view::npos ? text.npos : feed - from);
    pieces.emplace_back(piece, chars);
    if (feed == std::string_view::npos) break;
    chars += base::count_scalars(piece) + 1;
    from = feed + 1;
  }
  const std::size_t cursor = std::min(c.cursor, c.char_count());
  std::size_t at = 0;
  while (at + 1 < pieces.size() && pieces[at + 1].second <= cursor) ++at;
  ComposerView view;
  view.count = pieces.size();
  view.first = at + 1 > rows ? at + 1 - rows : 0;
  for (std::size_t i = view.first; i < pieces.size() && i < view.first + rows; ++i) {
    std::optional<std::size_t> here;
    if (i == at) here = cursor - pieces[i].second;
    view.lines.push_back(composer_line(pieces[i].first, here, width));
  }
  return view;
}

// The rows the input box's text takes on a screen `height` rows high: its
// lines, at least two, at most a third of the screen.
uint16_t input_rows(const Composer& c, uint16_t height) {
  const std::size_t lines = static_cast<std::size_t>(std::count(c.text.begin(), c.text.end(), '\n')) + 1;
  const std::size_t most = std::max<std::size_t>(2, height / 3);
  return static_cast<uint16_t>(std::clamp<std::size_t>(lines, 2, most));
}

void input_box(Buffer& buf, Rect band, const AppState& s) {
  const Rect inner = term::block(buf, band, term::Borders::kTop, Style{});
  if (inner.empty()) return;
  if (s.composer.text.empty()) {
    const Line line = fitted({" type a message (Enter send · Ctrl+J newline · / commands)",
                              " type a message · / commands", " type here"},
                             inner.width, kDark);
    term::paragraph(buf, inner, std::span(&line, 1));
    return;
  }
  const ComposerView view = composer_lines(s.composer, inner.width, inner.height);
  term::paragraph(buf, inner, view.lines);
  // More lines than rows: which are shown, on the rule above them.
  if (view.count > view.lines.size()) {
    const Line place(fmt::format(" lines {}-{} of {} ", view.first + 1, view.first + view.lines.size(), view.count),
                     kDark);
    buf.set_line(static_cast<uint16_t>(band.x + 2), band.y, place, band.right());
  }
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

// The brand, the server's address and the gauge, as many as the band
// holds: the address is the way into the server (its launch token), so it
// is shown whole or not at all, and the brand (also on the status line)
// gives way to it first.
void footer(Buffer& buf, Rect band, const AppState& s) {
  const Span brand(fmt::format(" {}", protocol::product::kDisplayName), kCyanBold);
  const Span address(fmt::format(" {}", s.server_url));
  std::vector<Span> gauge;
  if (s.context_pressure) {
    const double p = std::isnan(*s.context_pressure) ? 0.0 : *s.context_pressure;
    const int filled = static_cast<int>(std::clamp(std::round(p * 10), 0.0, 10.0));
    const double percent = std::max(std::round(p * 100), 0.0);
    std::string bar;
    for (int i = 0; i < 10; ++i) bar += i < filled ? "▓" : "░";
    bar += fmt::format(" {}%", static_cast<uint64_t>(percent));
    const Style style = p >= 0.8 ? kRed : p >= 0.6 ? kYellow : kDark;
    gauge = {Span("  "), Span(std::move(bar), style)};
  }
  const auto with = [&](bool has_brand, bool has_address) {
    Line line;
    if (has_brand) line.spans.push_back(brand);
    if (has_address) line.spans.push_back(address);
    line.spans.insert(line.spans.end(), gauge.begin(), gauge.end());
    return line;
  };
  Line line = with(true, true);
  for (const auto& [has_brand, has_address] : {std::pair{false, true}, std::pair{true, false}}) {
    if (term::line_width(line) <= band.width) break;
    line = with(has_brand, has_address);
  }
  term::paragraph(buf, band, std::span(&line, 1));
}

// The width of a dialog in a frame `frame_width` wide: three fifths of
// it, but up to 72 columns where the frame has room, so that commands and
// paths wrap less; never under 20 (a narrower frame clips it).
uint16_t dialog_width(uint16_t frame_width) {
  const uint32_t three_fifths = 3 * uint32_t{frame_width} / 5;
  const uint32_t roomy = std::min<uint32_t>(frame_width >= 2 ? frame_width - 2 : 0, 72);
  // Never wider than the frame: what a dialog shows is wrapped to what
  // can be seen, not cut at the screen's edge.
  return static_cast<uint16_t>(std::min<uint32_t>(std::max({three_fifths, roomy, uint32_t{20}}), frame_width));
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
    if (question.header) hanging(out, " ", render::visible_controls(*question.header), kCyan, width);
    hanging(out, fmt::format(" Q{} ", n + 1), render::visible_controls(question.question), Style{}, width);
    if (question.options.empty()) {
      const auto typed = q.free_text.find(question.id);
      if (n == q.current) highlight = out.size();
      hanging(out, "   answer: ", typed == q.free_text.end() ? "" : render::visible_controls(typed->second), Style{}, width);
      continue;
    }
    const auto toggled = q.toggled.find(question.id);
    for (std::size_t i = 0; i < question.options.size(); ++i) {
      const bool highlighted = n == q.current && i == q.cursor;
      if (highlighted) highlight = out.size();
      // What is sent is marked ("[x]", "(•)"); the highlight (reversed)
      // is only where Space and Enter act.
      bool on = false;
      if (question.multi_select) {
        on = toggled != q.toggled.end() &&
             std::find(toggled->second.begin(), toggled->second.end(), i) != toggled->second.end();
      } else {
        const auto choice = q.chosen.find(question.id);
        on = choice != q.chosen.end() && choice->second == i;
      }
      Style style = on ? kCyan : Style{};
      style.reversed = highlighted;
      const char* mark = question.multi_select ? (on ? "   [x] " : "   [ ] ") : (on ? "   (•) " : "   ( ) ");
      hanging(out, mark, render::visible_controls(question.options[i]), style, width);
    }
  }
  return highlight;
}

// An edit's replacement as diff lines under " change:", wrapped: gone
// lines "- " in red, new ones "+ " in green, context in dark gray.
void diff_lines(std::string_view before, std::string_view after, std::size_t width, std::vector<Line>& out) {
  out.emplace_back(" change:");
  for (const render::DiffLine& d : render::replacement_diff(before, after)) {
    hanging(out, fmt::format("   {} ", d.mark), render::visible_controls(d.text), diff_line_style(d.mark), width);
  }
}

// The content of an approval dialog at `width`: the tool, the kept place
// the call reaches (in red), and every argument, wrapped (an edit's
// replacement as a diff); the escalation in red. Returns the end of its
// head: the tool, the place and the first line of what the call acts on.
std::size_t approval_lines(const ApprovalModal& a, std::size_t width, std::vector<Line>& out) {
  out.emplace_back(" approval required", kYellow);
  hanging(out, " tool: ", render::visible_controls(a.tool_name), Style{}, width);
  if (!a.kept_place.empty()) hanging(out, " place: ", render::visible_controls(a.kept_place), kRed, width);
  std::size_t head = out.size();
  const ApprovalField* before = nullptr;
  const ApprovalField* after = nullptr;
  if (a.tool_name == "edit") {
    for (const ApprovalField& field : a.fields) {
      if (field.key == "old_string") before = &field;
      if (field.key == "new_string") after = &field;
    }
  }
  const bool diff = before && after;
  bool first = true;
  for (const ApprovalField& field : a.fields) {
    if (diff && (&field == before || &field == after)) continue;
    const Style style = field.key == "sandbox_permissions" ? kRed : Style{};
    const std::string text = render::visible_controls(field.text);
    const std::string label = field.key.empty() ? " " : fmt::format(" {}: ", field.key);
    // The line that ends the field's first line of text (its label may
    // take a line of its own).
    std::size_t first_line_end = out.size() + 1;
    if (text.find('\n') == std::string::npos && base::display_width(label) <= width / 2) {
      hanging(out, label, text, style, width);
    } else {
      if (!field.key.empty()) {
        out.emplace_back(fmt::format(" {}:", field.key));
        ++first_line_end;
      }
      hanging(out, "   ", text, style, width);
    }
    if (first) head = first_line_end;
    // The change an edit makes, right after the file it makes it in.
    if (first && diff) diff_lines(before->text, after->text, width, out);
    first = false;
  }
  if (first && diff) diff_lines(before->text, after->text, width, out);
  return head;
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
    // Where the highlight stands in the whole list.
    out.emplace_back(fmt::format(" Enter select · Esc cancel · {}/{}", selected + 1, p.items.size()), kDark);
    return;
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

// The approval's lines [first, end) have been on screen at `width`: added
// to what the view records of it, and whether that is now every line.
void record_drawn(ViewFigures& v, const std::string& id, uint16_t width, std::size_t first, std::size_t end,
                  std::size_t total) {
  if (v.dialog_id != id) {
    v.dialog_id = id;
    v.dialog_drawn.clear();
    v.dialog_read = false;
  }
  // At another width the lines are others: what was read at the old one
  // counts only when it was all of it.
  if (v.dialog_width != width) {
    v.dialog_drawn.clear();
    v.dialog_width = width;
  }
  if (end > first) v.dialog_drawn.emplace_back(first, end);
  std::sort(v.dialog_drawn.begin(), v.dialog_drawn.end());
  std::vector<std::pair<std::size_t, std::size_t>> merged;
  for (const auto& r : v.dialog_drawn) {
    if (!merged.empty() && r.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, r.second);
    } else {
      merged.push_back(r);
    }
  }
  v.dialog_drawn = std::move(merged);
  if (total == 0 || (v.dialog_drawn.size() == 1 && v.dialog_drawn[0].first == 0 && v.dialog_drawn[0].second >= total)) {
    v.dialog_read = true;
  }
}

// The first line the view never drew of `total` (1-based, for the hint).
std::size_t first_unread(const ViewFigures& v, std::size_t total) {
  std::size_t line = 0;
  for (const auto& r : v.dialog_drawn) {
    if (r.first > line) break;
    line = std::max(line, r.second);
  }
  return std::min(line, total) + 1;
}

// The hint of a question or an approval that does not take keys yet:
// keys go to the input line until the user turns to it.
std::optional<Line> waiting_hint(const Modal& m, std::size_t width) {
  if (m.ready) return std::nullopt;
  return fitted({" ⧗ typing goes to the input line · Tab to answer", " ⧗ keys go to the input · Tab to answer",
                 " ⧗ Tab to answer"},
                width, kYellow);
}

// What tells the open question or approval apart: its place among those
// decided in a row ("2 of 3"), and its session while another session
// keeps one too.
std::string dialog_place(const AppState& s) {
  std::string out;
  const std::size_t total = s.dialogs_decided + 1 + s.waiting_dialogs.size();
  if (total > 1) out += fmt::format(" · {} of {}", s.dialogs_decided + 1, total);
  if (!s.parked_dialogs.empty()) out += " · " + render::visible_controls(one_line(session_label(s)));
  return out;
}

void dialog(Buffer& buf, Rect frame, const AppState& s) {
  const Modal& modal = *s.modal;
  const uint16_t width = dialog_width(frame.width);
  const std::size_t inner_width = width >= 2 ? width - 2u : 0;
  std::vector<Line> lines;
  // Dialogs that scroll: their content, the first line shown and the hint.
  if (const auto* a = std::get_if<Modal::Approval>(&modal.value)) {
    const std::size_t head = approval_lines(a->dialog, inner_width, lines);
    // A later approval of the same step does not look like the first.
    const std::string call = a->dialog.in_step > 1 ? fmt::format(" · call {} of this step", a->dialog.in_step) : "";
    lines.front() = Line(" approval required" + call + dialog_place(s), kYellow);
    const Rect area = dialog_area(frame, width, std::max<std::size_t>(lines.size() + 3, 10));
    if (area.empty()) return;
    term::clear(buf, area);
    const Rect inner = term::block(buf, area, term::Borders::kAll, kCyan);
    const std::size_t rows = inner.height > 0 ? inner.height - 1u : 0;
    const std::size_t total = lines.size();
    const std::size_t first = std::min(a->dialog.scroll, total > rows ? total - rows : 0);
    ViewFigures& v = s.view;
    record_drawn(v, a->dialog.approval_id, static_cast<uint16_t>(inner_width), first, std::min(first + rows, total),
                 total);
    v.dialog_lines = total;
    v.dialog_rows = rows;
    v.dialog_shown = rows > 0;
    // The tool and the first line of what it acts on fit at once (the
    // title line may scroll away).
    v.dialog_head_fits = rows > 0 && head <= rows + 1;
    const std::string place = fmt::format("{}-{}/{}", first + 1, std::min(first + rows, total), total);
    Line hint;
    if (std::optional<Line> waiting = waiting_hint(modal, inner.width)) {
      hint = std::move(*waiting);
    } else if (!v.dialog_head_fits) {
      hint = fitted({" enlarge the terminal to approve · n deny", " enlarge the terminal to approve",
                     " enlarge · n deny"},
                    inner.width, a->dialog.asked_early ? kRed : kYellow);
    } else if (v.dialog_read) {
      const std::string full = fmt::format(" y allow · n deny · ↑↓ PgUp PgDn scroll · {}", place);
      const std::string short_form = fmt::format(" y allow · n deny · {}", place);
      hint = Line(std::string(total > rows ? fitting({full, short_form, " y allow · n deny"}, inner.width)
                                           : std::string_view(" y allow · n deny")),
                  kDark);
    } else {
      // After an early "y", in red and saying why nothing was allowed.
      const std::size_t unread = first_unread(v, total);
      const std::string_view purpose = a->dialog.asked_early ? "before allowing" : "to allow";
      const std::string full = fmt::format(" read line {} on {} (↓ PgDn) · n deny · {}", unread, purpose, place);
      const std::string shorter = fmt::format(" read line {} on {} · n deny", unread, purpose);
      const std::string shortest = fmt::format(" read on {} · n deny", purpose);
      hint = fitted({full, shorter, shortest}, inner.width, a->dialog.asked_early ? kRed : kYellow);
    }
    scrolled(buf, inner, lines, first, hint);
    return;
  }
  if (const auto* q = std::get_if<Modal::Question>(&modal.value)) {
    std::size_t highlight = question_lines(q->dialog, inner_width, lines);
    if (const std::string place = dialog_place(s); !place.empty()) {
      lines.insert(lines.begin(), Line(" question" + place, kYellow));
      ++highlight;
    }
    const Rect area = dialog_area(frame, width, std::max<std::size_t>(lines.size() + 3, 8));
    if (area.empty()) return;
    term::clear(buf, area);
    const Rect inner = term::block(buf, area, term::Borders::kAll, kCyan);
    const std::size_t rows = inner.height > 0 ? inner.height - 1u : 0;
    const std::size_t total = lines.size();
    s.view.dialog_shown = rows > 0;
    // The highlighted line in the middle of what fits, when all does not.
    std::size_t first = highlight > rows / 2 ? highlight - rows / 2 : 0;
    first = std::min(first, total > rows ? total - rows : 0);
    Line hint(" Enter choose · Space mark · ↑↓ move · Esc dismiss", kDark);
    if (std::optional<Line> waiting = waiting_hint(modal, inner.width)) hint = std::move(*waiting);
    scrolled(buf, inner, lines, first, hint);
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
  s.view.dialog_shown = false;
  using C = term::RowConstraint;
  // When the screen is too low, rows go first to the input box, then the
  // status line, the notice, the footer, the queue; the transcript last.
  const uint16_t queue_rows = static_cast<uint16_t>(std::clamp<std::size_t>(s.queued().size(), 1, UINT16_MAX));
  const uint16_t input = static_cast<uint16_t>(1 + input_rows(s.composer, area.height));
  const C bands[] = {C::exact(1, 1),          C::at_least(5, 5), C::exact(queue_rows, 4),
                     C::exact(1, 2),          C::exact(input, 0), C::exact(1, 3)};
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
