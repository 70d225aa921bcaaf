// The styled lines of the transcript's items, and their cache.
//
// chat_item_lines gives one item's lines at a width W and verbose flag:
//   user / echo  "> " (green bold), the text as Markdown wrapped at W, a
//                blank line
//   assistant    " model " or " assistant " (cyan bold); with verbose,
//                each reasoning text wrapped, every line after "  | "
//                (dark gray, so it may stand four columns wider than W);
//                the text wrapped; a blank line
//   tool         " … " / " ✓ " / " ✗ " (yellow, green, red), the name
//                (bold), " 250ms" (dark gray) or an empty span; with
//                verbose "    args: …" (dark gray) wrapped; then the
//                output's first two lines (all with verbose), each
//                "    line" in dark gray, not wrapped; no blank line
//   error        " ⚠ text" (red), not wrapped, a blank line
//
// LineCache keeps every item's lines under the item's id and revision,
// for one W and verbose flag: after a change of the transcript only the
// items that changed (or are new) are built again; a new W or verbose
// flag builds them all. Used on the event loop's task only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "term/style.h"
#include "tui/transcript.h"

namespace brelm::tui::ui {

// `text` rendered as Markdown, each line wrapped at `width`, appended to `out`.
void wrap_markdown(std::string_view text, uint16_t width, std::vector<term::Line>& out);

std::vector<term::Line> chat_item_lines(const ChatItem& item, uint16_t width, bool verbose);

// The number of chat_item_lines (the reducer's count of a page's lines).
std::size_t chat_item_line_count(const ChatItem& item, uint16_t width, bool verbose);

class LineCache {
 public:
  // The cache brought up to `transcript` at `width` and `verbose`.
  void update(const Transcript& transcript, uint16_t width, bool verbose);

  // The item lines of the whole transcript.
  std::size_t line_count() const { return line_count_; }
  // Up to `count` lines from line `first` on, appended to `out`; they stay
  // valid until the next update().
  void lines(std::size_t first, std::size_t count, std::vector<const term::Line*>& out) const;

  // Items built since the cache was made (tests: what a draw rebuilt).
  uint64_t items_built() const { return items_built_; }

 private:
  struct Entry {
    uint64_t id = 0;
    uint64_t revision = 0;
    std::vector<term::Line> lines;
  };
  Entry build(const ChatItem& item) const;

  std::vector<Entry> entries_;  // in the transcript's order
  std::size_t line_count_ = 0;
  uint16_t width_ = 0;
  bool verbose_ = false;
  bool built_ = false;                 // entries_ match some transcript
  uint64_t transcript_revision_ = 0;  // the revision they match
  mutable uint64_t items_built_ = 0;
};

}  // namespace brelm::tui::ui
