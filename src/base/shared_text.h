// SharedText: a string that owns its bytes or shares them with other texts.
//
// A conversation's large texts that repeat across records (the system
// prompt every session of a workspace and model renders alike) are held
// once: a SharedText made by `shared` holds an immutable string by
// reference, and its copies take a reference, not a copy of the bytes. A
// text built from a std::string owns it, as a std::string would (no extra
// allocation for small texts), and copies of it are deep.
//
// Reading: str(), the implicit conversions to const std::string& and
// std::string_view, and the usual read-only members; owned or shared, a
// reader sees the same text. Writing: assignment and += replace or extend
// the text for this holder only; edit() hands out a writable std::string,
// copying the bytes first when they are shared, so a change never reaches
// another holder. Comparison is by text, whoever holds the bytes.
//
// Thread-safety: shared bytes are never changed, so copies of one text may
// be read, copied and dropped from any thread. One SharedText object itself
// is not synchronised (like any other value type).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace brelm::base {

class SharedText {
 public:
  SharedText() = default;
  SharedText(std::string text) : v_(std::move(text)) {}
  SharedText(std::string_view text) : v_(std::string(text)) {}
  SharedText(const char* text) : v_(std::string(text)) {}

  // A text sharing `bytes` (never changed while anyone holds them); a null
  // pointer gives an empty owned text.
  static SharedText shared(std::shared_ptr<const std::string> bytes);

  SharedText& operator=(std::string text) {
    v_ = std::move(text);
    return *this;
  }
  SharedText& operator=(std::string_view text) { return *this = std::string(text); }
  SharedText& operator=(const char* text) { return *this = std::string(text); }
  SharedText& operator+=(std::string_view more) {
    edit() += more;
    return *this;
  }
  SharedText& operator+=(char c) {
    edit() += c;
    return *this;
  }

  const std::string& str() const {
    if (const auto* s = std::get_if<Bytes>(&v_)) return **s;
    return *std::get_if<std::string>(&v_);
  }
  operator const std::string&() const { return str(); }
  operator std::string_view() const { return str(); }

  const char* data() const { return str().data(); }
  const char* c_str() const { return str().c_str(); }
  size_t size() const { return str().size(); }
  size_t length() const { return str().size(); }
  bool empty() const { return str().empty(); }
  std::string::const_iterator begin() const { return str().begin(); }
  std::string::const_iterator end() const { return str().end(); }
  char operator[](size_t i) const { return str()[i]; }
  bool starts_with(std::string_view s) const { return str().starts_with(s); }
  bool ends_with(std::string_view s) const { return str().ends_with(s); }
  size_t find(std::string_view s, size_t pos = 0) const { return str().find(s, pos); }
  std::string substr(size_t pos, size_t n = std::string::npos) const { return str().substr(pos, n); }

  // A writable string no other holder sees: the bytes are copied first when
  // they are shared.
  std::string& edit();
  // The text as a string of the caller's: moved out when owned, copied when
  // shared. This holder is left empty.
  std::string release() &&;

  // True when the bytes are shared (held by reference, perhaps by others).
  bool is_shared() const { return std::holds_alternative<Bytes>(v_); }
  // True when both hold the very same shared bytes (not only equal ones).
  bool shares_with(const SharedText& other) const;
  // The shared bytes, for a holder that is not a SharedText (a request
  // body's piece); null for an owned text.
  std::shared_ptr<const std::string> share() const;

  friend bool operator==(const SharedText& a, const SharedText& b) {
    return a.shares_with(b) || a.str() == b.str();
  }
  friend bool operator==(const SharedText& a, const std::string& b) { return a.str() == b; }
  friend bool operator==(const SharedText& a, std::string_view b) { return a.str() == b; }
  friend bool operator==(const SharedText& a, const char* b) { return a.str() == b; }
  friend std::ostream& operator<<(std::ostream& os, const SharedText& t) { return os << t.str(); }

 private:
  using Bytes = std::shared_ptr<const std::string>;
  std::variant<std::string, Bytes> v_;
};

// `a + b` as for std::string, for either side a SharedText.
inline std::string operator+(const SharedText& a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + b.size());
  out += a.str();
  out += b;
  return out;
}
inline std::string operator+(std::string_view a, const SharedText& b) {
  std::string out;
  out.reserve(a.size() + b.size());
  out += a;
  out += b.str();
  return out;
}

// Texts that equal ones made shared before share their bytes: a table of
// the texts it handed out lately, held by weak references, so that it never
// keeps a text alive by itself. It remembers at most `capacity` texts; a
// new one takes the place of one no holder keeps any more, else of the one
// asked for least lately (a text pushed out is still shared by its holders,
// only no longer found).
// Thread-safe: share() may be called from any thread.
class SharedTextTable {
 public:
  explicit SharedTextTable(size_t capacity);

  // `text` as a shared text: the bytes of a live text equal to it that the
  // table remembers, else `text` itself, made shared and remembered.
  SharedText share(std::string text);

  // How many remembered texts are still held somewhere (tests).
  size_t live() const;

 private:
  struct Entry {
    size_t hash = 0;
    uint64_t used = 0;  // clock_ when last asked for
    std::weak_ptr<const std::string> bytes;
  };
  mutable std::mutex mu_;
  std::vector<Entry> entries_;  // at most capacity_
  size_t capacity_;
  uint64_t clock_ = 0;  // counts calls of share()
};

}  // namespace brelm::base
