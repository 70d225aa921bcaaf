// The styled lines of the transcript's items, and their cache.
//
// chat_item_lines gives one item's lines at a width W and verbose flag:
//   user / echo  "> " (green bold), the text as Markdown wrapped at W, a
//                blank line
//   assistant    " model " or " assistant " (cyan bold); with verbose,
//                each reasoning text wrapped at W − 4, every line after
//                "  | " (dark gray); the text wrapped; a blank line
//   tool         " … " / " ✓ " / " ✗ " (yellow, green, red), the name
//                (bold), " 250ms" (dark gray) or an empty span; with
//                verbose "    args: …" (dark gray) wrapped; an edit's
//                change as diff lines ("    - old" red, "    + new"
//                green, its first six without verbose); then the
//                output's first two lines (all with verbose), each
//                "    line" in dark gray, not wrapped, and what is left
//                out counted ("    … 3 more lines (Ctrl+O)"); no blank
//                line
//   error        " ⚠ text" (red), wrapped, a blank line
//   retry        " ↻ text" (yellow), wrapped
//   interrupted  " ⏹ interrupted" (yellow), a blank line
//
// LineCache keeps every item's line count under the item's id and
// revision, for one W and verbose flag: after a change of the transcript
// only the items that changed (or are new) are laid out again; a new W or
// verbose flag lays them all out. The lines themselves are held only for
// the items a draw shows: an item that comes into view is built again, and
// one out of view for a whole frame lets its lines go, so that a long
// transcript costs a few words per item beside its own text. Used on the
// event loop's task only.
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
// Reasoning as verbose shows it: wrapped four cells short of `width`, each
// line after "  | " (dark gray), so that it fits `width` whole.
void reasoning_lines(std::string_view text, uint16_t width, std::vector<term::Line>& out);
// The colour of a line of an edit's diff (render::DiffLine) by its mark:
// '-' (gone) red, '+' (new) green, context dark gray.
term::Style diff_line_style(char mark);

std::vector<term::Line> chat_item_lines(const ChatItem& item, uint16_t width, bool verbose);

// The number of chat_item_lines (the reducer's count of a page's lines).
std::size_t chat_item_line_count(const ChatItem& item, uint16_t width, bool verbose);

class LineCache {
 public:
  // The cache brought up to `transcript` at `width` and `verbose`. Lines
  // handed out before are no longer valid; `transcript` must live on
  // unchanged until the next update (lines() builds from its items).
  void update(const Transcript& transcript, uint16_t width, bool verbose);

  // The item lines of the whole transcript.
  std::size_t line_count() const { return line_count_; }
  // Up to `count` lines from line `first` on, appended to `out`; they stay
  // valid until the next update(). Builds the lines of items not held.
  void lines(std::size_t first, std::size_t count, std::vector<const term::Line*>& out);

  // Items laid out since the cache was made, because they were new or
  // changed or the width or flag did (tests: what a draw rebuilt).
  uint64_t items_built() const { return items_built_; }
  // Items whose lines are held now (tests: what a long transcript keeps).
  std::size_t items_held() const { return held_.size(); }

 private:
  struct Entry {
    uint64_t id = 0;
    uint64_t revision = 0;
    std::size_t line_count = 0;
    uint64_t shown_in = 0;           // the last frame whose lines() took it
    std::vector<term::Line> lines;  // empty unless its index is in held_
  };
  Entry measure(const ChatItem& item);
  // Lets go of the lines no lines() call took since the last update.
  void release_unshown();

  const Transcript* transcript_ = nullptr;  // the one of the last update
  std::vector<Entry> entries_;              // in the transcript's order
  std::vector<std::size_t> held_;           // entries holding their lines
  std::size_t line_count_ = 0;
  uint16_t width_ = 0;
  bool verbose_ = false;
  bool built_ = false;                 // entries_ match some transcript
  uint64_t transcript_revision_ = 0;  // the revision they match
  uint64_t frame_ = 0;                // update() calls so far
  uint64_t items_built_ = 0;
};

}  // namespace brelm::tui::ui
