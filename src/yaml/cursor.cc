/*
 * Moves an index through a flat event array, with a stack of return points for followed aliases.
 * peek jumps to the anchored node, and next, leave and skip step past what was read and then let
 * node_done bring the index back behind the alias. enter and leave must be paired, since enter
 * takes a depth level that leave returns. The path serves messages only and never affects
 * movement.
 */
#include "yaml/cursor.h"

#include <string>

namespace brelm::yaml {

Cursor::Cursor(const Document& doc) : doc_(&doc) {}

Mark Cursor::mark() const {
  const auto& ev = doc_->events();
  if (ev.empty()) return Mark{};
  if (pos_ < ev.size()) return ev[pos_].mark;
  return ev.back().mark;
}

Result<NodeKind> Cursor::peek_raw() {
  const auto& ev = doc_->events();
  if (pos_ >= ev.size()) {
    if (doc_->stop_error()) return base::Fail(*doc_->stop_error());
    return NodeKind::kEnd;
  }
  switch (ev[pos_].kind) {
    case EventKind::kScalar: return NodeKind::kScalar;
    case EventKind::kAlias: return NodeKind::kAlias;
    case EventKind::kSequenceStart: return NodeKind::kSequence;
    case EventKind::kMappingStart: return NodeKind::kMapping;
    case EventKind::kEmpty: return NodeKind::kEmpty;
    case EventKind::kSequenceEnd:
    case EventKind::kMappingEnd: return NodeKind::kEnd;
  }
  return NodeKind::kEnd;
}

Status Cursor::follow_alias() {
  const auto& ev = doc_->events();
  // An alias never names another alias (aliases carry no anchor), so one
  // jump reaches a node; the loop only guards against malformed arrays.
  while (pos_ < ev.size() && ev[pos_].kind == EventKind::kAlias) {
    // Checked before counting and before moving, so a document of 10 events allows 1000 jumps and
    // each further try fails with the cursor still on the alias.
    if (expansions_ >= doc_->alias_budget()) {
      return base::Fail(error(std::string(kRepetitionLimitMessage), ev[pos_].mark,
                              ErrorKind::kRepetitionLimit));
    }
    ++expansions_;
    uint32_t target = ev[pos_].link;
    // For "a: &x [1]", "b: *x", "c: 2" the alias is event 6 and links to the sequence at 2, whose
    // end is 4. The pushed entry is {5, 7}: leaving the sequence puts pos_ at 5, and node_done
    // moves it to 7, the key c.
    uint32_t node_end = target + 1;
    if (target < ev.size() && (ev[target].kind == EventKind::kSequenceStart ||
                               ev[target].kind == EventKind::kMappingStart)) {
      node_end = ev[target].link + 1;
    }
    returns_.push_back(Return{node_end, pos_ + 1});
    pos_ = target;
  }
  return {};
}

Result<NodeKind> Cursor::peek() {
  auto st = follow_alias();
  if (!st) return base::Fail(std::move(st).error());
  return peek_raw();
}

void Cursor::node_done() {
  // Followed nodes finish innermost first, so comparing the top entry is enough.
  while (!returns_.empty() && pos_ == returns_.back().node_end) {
    pos_ = returns_.back().return_to;
    returns_.pop_back();
  }
}

void Cursor::next() {
  if (pos_ < doc_->events().size()) ++pos_;
  node_done();
}

Result<Mark> Cursor::enter() {
  Mark at = mark();
  if (remaining_depth_ == 0) {
    return base::Fail(error(std::string(kRecursionLimitMessage), at, ErrorKind::kRecursionLimit));
  }
  --remaining_depth_;
  // No node_done here: even an empty collection still has its end event ahead.
  ++pos_;
  return at;
}

void Cursor::leave() {
  if (remaining_depth_ < kMaxDepth) ++remaining_depth_;
  if (pos_ < doc_->events().size()) ++pos_;
  node_done();
}

void Cursor::skip() {
  const auto& ev = doc_->events();
  if (pos_ >= ev.size()) return;
  const Event& e = ev[pos_];
  if (e.kind == EventKind::kSequenceStart || e.kind == EventKind::kMappingStart) {
    // A collection the text never closed links to the array's size, so link + 1 would overshoot;
    // stopping at the size lets the next peek report the stop error.
    pos_ = e.link >= ev.size() ? static_cast<uint32_t>(ev.size()) : e.link + 1;
  } else {
    ++pos_;
  }
  node_done();
}

void Cursor::push_key(std::string_view key) { path_.emplace_back(std::string(key)); }
void Cursor::push_index(size_t index) { path_.emplace_back(index); }
void Cursor::push_unknown() { path_.emplace_back(std::monostate{}); }
void Cursor::pop_path() {
  if (!path_.empty()) path_.pop_back();
}

std::string Cursor::path() const {
  if (path_.empty()) return ".";
  std::string out;
  for (const auto& el : path_) {
    if (const auto* k = std::get_if<std::string>(&el)) {
      if (!out.empty()) out += '.';
      out += *k;
    } else if (const auto* i = std::get_if<size_t>(&el)) {
      out += '[';
      out += std::to_string(*i);
      out += ']';
    } else {
      if (!out.empty()) out += '.';
      out += '?';
    }
  }
  return out;
}

Error Cursor::error(std::string message, Mark at, ErrorKind kind) const {
  // At the root the path stays empty instead of ".", which keeps a prefix out of the message.
  return Error(kind, std::move(message), at, path_.empty() ? std::string() : path());
}

Error Cursor::error_here(std::string message, ErrorKind kind) const {
  return error(std::move(message), mark(), kind);
}

}  // namespace brelm::yaml
