// The terminal's screen as two frames: the one on the terminal and the
// one being drawn. A frame's bytes are its difference from the last one:
// changed cells only, a cursor move (CUP) only where a run of written
// cells breaks, an SGR only where the style changes (always a whole one:
// reset, attributes, `ESC[38;5;Nm` for the colour). A new size (and the
// first frame) clears the screen and draws everything. The terminal's
// cursor is hidden from the first frame on (the view draws its own) and
// shown again by release().
//
// Screen only returns bytes; its owner writes them. The styles it tracks
// are those its bytes left on the terminal, so nothing else may write SGR
// sequences between frames. Not thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "term/buffer.h"

namespace brelm::term {

class Screen {
 public:
  Screen() = default;
  // Both frames blank at `width` × `height`; the first frame still clears.
  Screen(uint16_t width, uint16_t height)
      : shown_(Rect{0, 0, width, height}), drawing_(Rect{0, 0, width, height}) {}

  // A blank frame of `width` × `height` cells to draw into; valid until
  // end_frame().
  Buffer& begin_frame(uint16_t width, uint16_t height);
  // The bytes that turn the last frame on the terminal into this one.
  std::string end_frame();
  // The next frame clears the screen and draws everything (the terminal
  // was disturbed, a redraw was asked for).
  void invalidate() { valid_ = false; }
  // Without colour (NO_COLOR): the attributes stay, no colour is set.
  // ASCII only (a terminal whose locale is not UTF-8): every cell is
  // written with ascii_stand_in. Both apply from the next frame, which is
  // drawn whole.
  void set_plain(bool no_colour, bool ascii_only);
  // The terminal was handed to another program meanwhile (a suspended
  // job): nothing of what this screen wrote can be counted on, the cursor
  // included. The next frame hides the cursor, clears and draws all.
  void forget_terminal() {
    valid_ = false;
    cursor_hidden_ = false;
    sgr_ = Style{};
  }
  // Bytes that leave the terminal as the screen found it: attributes
  // reset and the cursor shown, when frames changed them. Nothing when no
  // frame was drawn.
  std::string release();

  // The last frame given to end_frame().
  const Buffer& shown() const { return shown_; }
  // The frame being drawn (the last but one after end_frame()).
  const Buffer& drawing() const { return drawing_; }

 private:
  Buffer shown_;    // what the terminal shows
  Buffer drawing_;  // the frame being drawn
  Style sgr_;       // the attributes the terminal draws with now
  bool valid_ = false;  // shown_ is what the terminal shows
  bool cursor_hidden_ = false;
  bool no_colour_ = false;
  bool ascii_only_ = false;
};

// What an ASCII-only terminal shows for a cell's text of `width` columns:
// the text itself when it is ASCII; the drawing's own symbols by look
// ("─" "-", "│" "|", corners "+", "●" "*", "⚠" "!", "✓" "v", "✗" "x",
// "…" ".", "▓" "#", "░" ".", the spinner's dots as "|/-\"); a cluster
// that starts with an ASCII letter (a letter with marks) as that letter;
// anything else "?" for each column.
std::string ascii_stand_in(std::string_view text, uint8_t width);

// The SGR sequence of a whole style: ESC "[0" then ";1" bold, ";3" italic,
// ";4" underlined, ";7" reversed, ";38;5;N" the colour, "m".
std::string sgr(const Style& style);

}  // namespace brelm::term
