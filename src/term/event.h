// Terminal input events: what the terminal UI's input thread hands to the
// application, one event per key press, paste, resize, focus change or
// mouse report. Plain values; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace brelm::term {

enum class KeyCode : uint8_t {
  kChar,  // `Key::ch` holds the character
  kEnter,
  kEsc,
  kBackspace,
  kDelete,
  kTab,
  kBackTab,
  kInsert,
  kLeft,
  kRight,
  kUp,
  kDown,
  kHome,
  kEnd,
  kPageUp,
  kPageDown,
  kFunction,  // `Key::function` holds 1 to 12
};

// Modifier bits, as xterm counts them in its modifier parameter (less 1).
using Modifiers = uint8_t;
inline constexpr Modifiers kNoModifiers = 0;
inline constexpr Modifiers kShift = 1;
inline constexpr Modifiers kAlt = 2;
inline constexpr Modifiers kControl = 4;
inline constexpr Modifiers kMeta = 8;

enum class KeyKind : uint8_t { kPress, kRepeat, kRelease };

struct Key {
  KeyCode code = KeyCode::kChar;
  char32_t ch = 0;       // kChar only
  uint8_t function = 0;  // kFunction only
  Modifiers modifiers = kNoModifiers;
  KeyKind kind = KeyKind::kPress;
  friend bool operator==(const Key&, const Key&) = default;
};

// Bracketed paste: the bytes between the markers as text (invalid UTF-8
// replaced by U+FFFD); line ends as the terminal sent them.
struct Paste {
  std::string text;
  friend bool operator==(const Paste&, const Paste&) = default;
};

struct Resize {
  uint16_t columns = 0;
  uint16_t rows = 0;
  friend bool operator==(const Resize&, const Resize&) = default;
};

struct Focus {
  bool gained = false;
  friend bool operator==(const Focus&, const Focus&) = default;
};

// A mouse report (the UI never asks for them): the button code as the
// terminal sent it, 1-based cell position.
struct Mouse {
  uint32_t button = 0;
  uint32_t column = 0;
  uint32_t row = 0;
  bool release = false;
  friend bool operator==(const Mouse&, const Mouse&) = default;
};

using Event = std::variant<Key, Paste, Resize, Focus, Mouse>;

// A press of `code` (a character for kChar) with `modifiers`.
inline Key key(KeyCode code, Modifiers modifiers = kNoModifiers) {
  return Key{code, 0, 0, modifiers, KeyKind::kPress};
}
inline Key char_key(char32_t ch, Modifiers modifiers = kNoModifiers) {
  return Key{KeyCode::kChar, ch, 0, modifiers, KeyKind::kPress};
}

}  // namespace brelm::term
