// A reading position in a Document's event list, with the state that the
// reading rules of settings files need: alias following with its budget,
// the nesting depth, and the key path for messages.
//
// Usage by a record reader:
//
//   auto k = cur.peek();                  // follows an alias first
//   if (!k) return Fail(k.error());
//   if (*k == NodeKind::kMapping) {
//     auto m = cur.enter();               // one level of depth
//     if (!m) return Fail(m.error());
//     for (;;) {
//       auto key = cur.peek_raw();        // keys: an alias key shows as kAlias
//       if (!key) return Fail(key.error());
//       if (*key == NodeKind::kEnd) break;
//       ... cur.peek() / cur.event().value / cur.next() ...
//       PathGuard g(cur, key_text);       // while the value is read
//       known ? read_value(cur) : cur.skip();
//     }
//     cur.leave();
//   }
//
// Aliases: `peek()` follows an alias by jumping to the anchored node; when
// that node has been consumed (by next(), skip() or leave()), the cursor
// returns to the event after the alias. Each alias occurrence that is
// followed costs one expansion from the document's budget; exceeding it
// fails with "repetition limit exceeded". `skip()` never follows aliases
// and never counts depth, so values under unknown keys cost nothing.
//
// Depth: `enter()` takes one level of kMaxDepth for as long as the
// collection is read; a collection beyond the last level fails with
// "recursion limit exceeded" at its position.
//
// A Cursor borrows its Document, which must outlive it. Not thread-safe;
// one cursor per read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "yaml/document.h"
#include "yaml/error.h"

namespace brelm::yaml {

enum class NodeKind : uint8_t {
  kScalar,
  kAlias,     // only from peek_raw()
  kSequence,
  kMapping,
  kEmpty,     // the node of a text without a document
  kEnd,       // the end of the enclosing collection, or after the root node
};

class Cursor {
 public:
  explicit Cursor(const Document& doc);

  // Kind of the node at the current position. An alias is followed first.
  // Fails past the point where the text stopped (its syntax error) and
  // when following exceeds the alias budget.
  Result<NodeKind> peek();
  // As peek(), without following an alias.
  Result<NodeKind> peek_raw();
  // Follows the alias at the current position, if there is one (peek()
  // does this itself).
  Status follow_alias();

  // The current event; valid after a successful peek() or peek_raw() that
  // did not return kEnd.
  const Event& event() const { return doc_->events()[pos_]; }
  // Position of the current event; of the last event when past the end.
  Mark mark() const;

  // Consumes the current scalar, alias or empty node (an alias without
  // following it).
  void next();
  // Consumes the current collection start (after peek() gave kSequence or
  // kMapping), taking one level of depth. Returns the collection's mark.
  Result<Mark> enter();
  // Consumes the end of the collection being read (after peek() gave kEnd
  // inside it) and gives its depth level back.
  void leave();
  // Consumes the whole node at the current position without reading it:
  // aliases inside are not followed and nesting is not counted.
  void skip();

  // Levels of depth still available.
  uint32_t remaining_depth() const { return remaining_depth_; }
  uint64_t expansions() const { return expansions_; }

  // The key path of the value being read.
  void push_key(std::string_view key);
  void push_index(size_t index);
  void push_unknown();  // a key that is not text: "?"
  void pop_path();
  // Dotted form: "server.port", "providers[2].id"; "." at the root.
  std::string path() const;
  bool at_root() const { return path_.empty(); }

  // A reader's failure at `at` with the current path.
  Error error(std::string message, Mark at, ErrorKind kind = ErrorKind::kRead) const;
  // The same at the current event.
  Error error_here(std::string message, ErrorKind kind = ErrorKind::kRead) const;

  const Document& document() const { return *doc_; }

 private:
  struct Return {
    uint32_t node_end;   // index one past the anchored node
    uint32_t return_to;  // index after the alias
  };
  void node_done();

  const Document* doc_;
  uint32_t pos_ = 0;
  uint32_t remaining_depth_ = kMaxDepth;
  uint64_t expansions_ = 0;
  std::vector<Return> returns_;
  std::vector<std::variant<std::string, size_t, std::monostate>> path_;
};

// Pushes a path element for the lifetime of the guard.
class PathGuard {
 public:
  PathGuard(Cursor& c, std::string_view key) : c_(c) { c_.push_key(key); }
  PathGuard(Cursor& c, size_t index) : c_(c) { c_.push_index(index); }
  explicit PathGuard(Cursor& c) : c_(c) { c_.push_unknown(); }
  ~PathGuard() { c_.pop_path(); }
  PathGuard(const PathGuard&) = delete;
  PathGuard& operator=(const PathGuard&) = delete;

 private:
  Cursor& c_;
};

}  // namespace brelm::yaml
