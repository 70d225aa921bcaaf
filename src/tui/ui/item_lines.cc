/*
 * Turns transcript items into styled terminal lines and keeps them ready for drawing. One dispatch
 * on the item's kind picks a layout helper, and the helpers append to a shared output vector;
 * message text, tool arguments and tool output have their controls made visible before they are
 * wrapped or drawn. The cache works in two steps: update() measures new and changed items for
 * their line counts alone, then lines() finds the items under a window and builds the lines they
 * do not hold. A draw therefore calls update() first, which also starts the frame that decides
 * which lines are let go later.
 */
#include "tui/ui/item_lines.h"

#include <fmt/format.h>

#include <unordered_map>

#include "base/utf8.h"
#include "json/value.h"

#include "tui/render/markdown.h"
#include "tui/render/text.h"
#include "tui/render/wrapping.h"

namespace brelm::tui::ui {
namespace {

using term::Line;
using term::Span;
using term::Style;

const Style kDarkGray = term::colour(term::kDarkGray);

// The mark has a line of its own, so the text keeps the full width. Empty text still gives two
// lines, the mark and the blank one.
void prompt_lines(std::string_view text, uint16_t width, std::vector<Line>& out) {
  out.emplace_back("> ", Style{.fg = term::kGreen, .bold = true});
  wrap_markdown(text, width, out);
  out.emplace_back();
}

void assistant_lines(const ChatItem::Assistant& a, uint16_t width, bool verbose, std::vector<Line>& out) {
  out.emplace_back(a.model ? fmt::format(" {} ", *a.model) : std::string(" assistant "),
                   Style{.fg = term::kCyan, .bold = true});
  if (verbose) {
    for (const std::string& r : a.reasoning) reasoning_lines(r, width, out);
  }
  wrap_markdown(a.text, width, out);
  out.emplace_back();
}

// "    … 3 more lines (Ctrl+O)" for what a short form left out.
void more_lines(std::size_t left_out, std::vector<Line>& out) {
  // Callers pass the plain difference, which is 0 when verbose shows everything; no line is added
  // then.
  if (left_out == 0) return;
  out.emplace_back(fmt::format("    … {} more line{} (Ctrl+O)", left_out, left_out == 1 ? "" : "s"), kDarkGray);
}

// The change an edit call makes (its "old_string" and "new_string"), as
// diff lines, not wrapped; the first six without verbose.
void edit_lines(std::string_view arguments, bool verbose, std::vector<Line>& out) {
  auto parsed = json::Value::parse(arguments);
  // Arguments that are not a JSON object, or that lack either string, give no diff lines; the
  // tool's head line and output are drawn all the same.
  if (!parsed.ok() || !parsed->is_object()) return;
  const json::Value* before = parsed->find("old_string");
  const json::Value* after = parsed->find("new_string");
  if (!before || !after || !before->is_string() || !after->is_string()) return;
  const std::vector<render::DiffLine> diff = render::replacement_diff(before->as_string(), after->as_string());
  constexpr std::size_t kShortDiff = 6;
  // With eight diff lines the short form shows six and counts 2; verbose shows all eight, so the
  // count below is 0.
  const std::size_t shown = verbose ? diff.size() : std::min(diff.size(), kShortDiff);
  for (std::size_t i = 0; i < shown; ++i) {
    const render::DiffLine& d = diff[i];
    // Controls are replaced first because that can widen the text (U+202E becomes "<U+202E>"); the
    // tab stops are then reckoned on what is drawn.
    out.emplace_back(fmt::format("    {} {}", d.mark, render::expand_tabs(render::visible_controls(d.text))),
                     diff_line_style(d.mark));
  }
  more_lines(diff.size() - shown, out);
}

void tool_lines(const ChatItem::Tool& t, uint16_t width, bool verbose, std::vector<Line>& out) {
  Span mark;
  switch (t.status) {
    case ToolStatus::kRunning: mark = Span(" … ", term::colour(term::kYellow)); break;
    case ToolStatus::kOk: mark = Span(" ✓ ", term::colour(term::kGreen)); break;
    case ToolStatus::kFailed: mark = Span(" ✗ ", term::colour(term::kRed)); break;
  }
  // Without a duration an empty span takes its place, so the head line has three spans in either
  // case.
  out.push_back(Line({std::move(mark), Span(t.name, Style{.bold = true}),
                      t.duration_ms ? Span(fmt::format(" {}ms", *t.duration_ms), kDarkGray) : Span()}));
  if (verbose) {
    const Span args(render::expand_tabs(render::visible_controls(fmt::format("    args: {}", t.arguments))), kDarkGray);
    std::vector<Line> lines = render::wrapping::wrap_spans(std::span(&args, 1), width);
    std::move(lines.begin(), lines.end(), std::back_inserter(out));
  }
  // A failed edit changed nothing: why comes first, the change it asked
  // for after.
  const bool refused = t.status == ToolStatus::kFailed;
  // A running edit shows its change too, before there is any output.
  if (t.name == "edit" && !refused) edit_lines(t.arguments, verbose, out);
  if (t.output) {
    // The pieces are views into the item's output, so they must not outlive it.
    std::vector<std::string_view> lines = render::markdown::split_lines(*t.output);
    // The line feed that ends the output starts no line of its own.
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    const std::size_t shown = verbose ? lines.size() : std::min<std::size_t>(lines.size(), 2);
    for (std::size_t i = 0; i < shown; ++i) {
      // The indent is added after the tabs are expanded, so stops count from the start of the
      // text: "1\tx" puts x eight columns after the 1, not four.
      out.emplace_back("    " + render::expand_tabs(render::visible_controls(lines[i])), kDarkGray);
    }
    // Blank lines left out are not counted: output that ends with a line
    // feed before "[exit code: 0]" hides no line of its own there.
    std::size_t left_out = 0;
    // For "a\nb\nc\n\n[exit code: 0]" two of five lines are shown; of the other three the blank
    // one is passed over, which gives 2.
    for (std::size_t i = shown; i < lines.size(); ++i) left_out += base::trim_white_space(lines[i]).empty() ? 0 : 1;
    more_lines(left_out, out);
  }
  if (t.name == "edit" && refused) edit_lines(t.arguments, verbose, out);
}

// `mark` and a one-colour text wrapped at `width`, the lines after the
// first indented under the text; a line feed starts a new line.
void notice_lines(std::string_view mark, std::string_view text, Style style, uint16_t width, std::vector<Line>& out) {
  // Measured in cells, not bytes: " ⚠ " is three cells wide though its UTF-8 form is longer. At
  // width 16 that leaves 13 cells for text.
  const std::size_t indent = base::display_width(mark);
  // A width no larger than the mark would make the unsigned difference wrap round, so one cell is
  // the least room given.
  const std::size_t room = width > indent ? width - indent : 1;
  bool first = true;
  for (std::string_view line : render::markdown::split_lines(text)) {
    const Span span{render::expand_tabs(render::visible_controls(line)), style};
    for (Line& wrapped : render::wrapping::wrap_spans(std::span(&span, 1), room)) {
      std::string lead = first ? std::string(mark) : std::string(indent, ' ');
      // Joining the lead to a span of the same style keeps the line a single span; an empty line,
      // or one that starts in another style, gets the lead as its own span.
      if (!wrapped.spans.empty() && wrapped.spans.front().style == style) {
        wrapped.spans.front().text.insert(0, lead);
      } else {
        wrapped.spans.insert(wrapped.spans.begin(), Span(std::move(lead), style));
      }
      out.push_back(std::move(wrapped));
      first = false;
    }
  }
}

}  // namespace

// A mark other than '-' and '+' counts as context.
Style diff_line_style(char mark) {
  if (mark == '-') return term::colour(term::kRed);
  if (mark == '+') return term::colour(term::kGreen);
  return kDarkGray;
}

void reasoning_lines(std::string_view text, uint16_t width, std::vector<Line>& out) {
  constexpr uint16_t kPrefix = 4;
  std::vector<Line> lines;
  // Below the limit the subtraction could go negative and the cast turn it into a huge width (3 −
  // 4 becomes 65535), so narrow widths wrap at 1. Width 10 gives 6.
  wrap_markdown(text, width > kPrefix + 1 ? static_cast<uint16_t>(width - kPrefix) : 1, lines);
  for (Line& line : lines) {
    line.spans.insert(line.spans.begin(), Span("  | ", kDarkGray));
    out.push_back(std::move(line));
  }
}

void wrap_markdown(std::string_view text, uint16_t width, std::vector<Line>& out) {
  // Text from the model is drawn with its controls and bidirectional
  // overrides shown, never obeyed by the terminal.
  for (const Line& line : render::markdown::render(render::visible_controls(text))) {
    // Each rendered line is wrapped by itself, so the line breaks made by the Markdown step are
    // kept.
    std::vector<Line> lines = render::wrapping::wrap_spans(line.spans, width);
    std::move(lines.begin(), lines.end(), std::back_inserter(out));
  }
}

// Both the counts and the drawn lines come from here, so the result must depend on nothing but the
// item, the width and the flag; otherwise the cache's counts and lines would disagree.
std::vector<Line> chat_item_lines(const ChatItem& item, uint16_t width, bool verbose) {
  std::vector<Line> out;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ChatItem::User> || std::is_same_v<T, ChatItem::Echo>) {
          prompt_lines(v.text, width, out);
        } else if constexpr (std::is_same_v<T, ChatItem::Assistant>) {
          assistant_lines(v, width, verbose, out);
        } else if constexpr (std::is_same_v<T, ChatItem::Tool>) {
          tool_lines(v, width, verbose, out);
        } else if constexpr (std::is_same_v<T, ChatItem::Retry>) {
          notice_lines(" ↻ ", v.text, term::colour(term::kYellow), width, out);
        } else if constexpr (std::is_same_v<T, ChatItem::Interrupted>) {
          out.emplace_back(" ⏹ interrupted", term::colour(term::kYellow));
          out.emplace_back();
        } else {
          // Takes the kinds not named above; a kind that lands here must have a `text`.
          notice_lines(" ⚠ ", v.text, term::colour(term::kRed), width, out);
          out.emplace_back();
        }
      },
      item.value);
  return out;
}

// Lays the item out in full and drops the lines, so it costs as much as building them.
std::size_t chat_item_line_count(const ChatItem& item, uint16_t width, bool verbose) {
  return chat_item_lines(item, width, verbose).size();
}

LineCache::Entry LineCache::measure(const ChatItem& item) {
  // Counts measuring only; lines built later by lines() do not add to it.
  ++items_built_;
  Entry e;
  e.id = item.id;
  e.revision = item.revision;
  e.line_count = chat_item_line_count(item, width_, verbose_);
  return e;
}

void LineCache::release_unshown() {
  std::size_t kept = 0;
  for (const std::size_t i : held_) {
    Entry& e = entries_[i];
    if (e.shown_in == frame_) {
      // Compacts held_ in place: `kept` never runs ahead of the entry being read, so no index is
      // overwritten before its turn.
      held_[kept++] = i;
    } else {
      // The swap gives the memory back, where clear() would keep the capacity.
      std::vector<term::Line>().swap(e.lines);
    }
  }
  held_.resize(kept);
}

void LineCache::update(const Transcript& transcript, uint16_t width, bool verbose) {
  // Has to come before the frame number moves on, or every stamp would look old and lines still in
  // view would be dropped. It also needs held_ and entries_ still in their old order.
  release_unshown();
  ++frame_;
  transcript_ = &transcript;
  if (width != width_ || verbose != verbose_) {
    // Every count depends on the width and flag. With no entries left, the code below measures all
    // items as if added at the end.
    entries_.clear();
    held_.clear();
    width_ = width;
    verbose_ = verbose;
    built_ = false;
  }
  // Relies on the transcript's revision moving with each change to its items; a change without it
  // is not noticed here.
  if (built_ && transcript.revision == transcript_revision_) return;
  const auto& items = transcript.items;
  // The usual change: items changed in place or added at the end.
  std::size_t same = 0;
  while (same < entries_.size() && same < items.size() && entries_[same].id == items[same].id) ++same;
  // Reached with every known id still at its old index, so the indices in held_ stay right.
  if (same == entries_.size()) {
    for (std::size_t i = 0; i < same; ++i) {
      if (entries_[i].revision != items[i].revision) entries_[i] = measure(items[i]);
    }
    for (std::size_t i = same; i < items.size(); ++i) entries_.push_back(measure(items[i]));
  } else {
    // Items put in front, removed or replaced: the others found by id.
    std::unordered_map<uint64_t, std::size_t> by_id;
    by_id.reserve(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) by_id.emplace(entries_[i].id, i);
    std::vector<Entry> next;
    next.reserve(items.size());
    for (const ChatItem& item : items) {
      const auto found = by_id.find(item.id);
      if (found != by_id.end() && entries_[found->second].revision == item.revision) {
        // The move takes the count along with any held lines and their frame stamp, so an item
        // that only shifted place is not built again.
        next.push_back(std::move(entries_[found->second]));
      } else {
        next.push_back(measure(item));
      }
    }
    entries_ = std::move(next);
    // Positions may have changed, so the old indices mean nothing; they are gathered anew from the
    // entries that carry lines.
    held_.clear();
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (!entries_[i].lines.empty()) held_.push_back(i);
    }
  }
  // Entries measured again hold no lines.
  std::erase_if(held_, [&](std::size_t i) { return entries_[i].lines.empty(); });
  line_count_ = 0;
  for (const Entry& e : entries_) line_count_ += e.line_count;
  transcript_revision_ = transcript.revision;
  built_ = true;
}

void LineCache::lines(std::size_t first, std::size_t count, std::vector<const term::Line*>& out) {
  // Also covers a cache with no entries, so the search below has at least one to stop at.
  if (first >= line_count_ || count == 0) return;
  const std::size_t stop = std::min(line_count_, first + count);
  // Find the entry holding line `first`: from the end when it is nearer.
  std::size_t entry = 0, entry_start = 0;
  if (first > line_count_ / 2) {
    entry = entries_.size();
    entry_start = line_count_;
    while (entry_start > first) {
      --entry;
      entry_start -= entries_[entry].line_count;
    }
  } else {
    while (entry_start + entries_[entry].line_count <= first) entry_start += entries_[entry++].line_count;
  }
  for (std::size_t line = first; line < stop;) {
    Entry& e = entries_[entry];
    if (e.lines.empty() && e.line_count != 0) {
      e.lines = chat_item_lines(transcript_->items[entry], width_, verbose_);
      held_.push_back(entry);
    }
    // Stamped for held entries too, not just those built now; this is what carries them through
    // the next update().
    e.shown_in = frame_;
    for (std::size_t i = line - entry_start; i < e.lines.size() && line < stop; ++i, ++line) out.push_back(&e.lines[i]);
    entry_start += e.line_count;
    ++entry;
  }
}

}  // namespace brelm::tui::ui
