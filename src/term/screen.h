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
};

// The SGR sequence of a whole style: ESC "[0" then ";1" bold, ";3" italic,
// ";4" underlined, ";7" reversed, ";38;5;N" the colour, "m".
std::string sgr(const Style& style);

}  // namespace brelm::term
