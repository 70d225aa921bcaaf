/*
 * Moves a text between its owned and shared forms, and keeps the table that finds an equal live
 * text by scanning its entries under one mutex. release() goes through edit(), so both leave other
 * holders' bytes alone.
 */
#include "base/shared_text.h"

#include <functional>

namespace brelm::base {

SharedText SharedText::shared(std::shared_ptr<const std::string> bytes) {
  SharedText t;
  if (bytes) t.v_ = std::move(bytes);
  return t;
}

std::string& SharedText::edit() {
  if (auto* s = std::get_if<Bytes>(&v_)) {
    // Copied whatever the count of holders: a table's weak reference can
    // become a holder at any time, so the bytes are never taken over.
    std::string copy = **s;
    // s points into v_, so the copy must be finished before this assignment replaces it.
    v_ = std::move(copy);
  }
  return *std::get_if<std::string>(&v_);
}

std::string SharedText::release() && {
  std::string out = std::move(edit());
  v_ = std::string();
  return out;
}

bool SharedText::shares_with(const SharedText& other) const {
  const auto* a = std::get_if<Bytes>(&v_);
  const auto* b = std::get_if<Bytes>(&other.v_);
  return a && b && *a == *b;
}

std::shared_ptr<const std::string> SharedText::share() const {
  const auto* s = std::get_if<Bytes>(&v_);
  return s ? *s : nullptr;
}

// A capacity of 0 becomes 1, so a full table has an entry to replace.
SharedTextTable::SharedTextTable(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {
  entries_.reserve(capacity_);
}

SharedText SharedTextTable::share(std::string text) {
  const size_t hash = std::hash<std::string_view>{}(text);
  std::lock_guard lock(mu_);
  ++clock_;
  Entry* free_slot = nullptr;
  Entry* oldest = nullptr;
  for (Entry& e : entries_) {
    // Holding a reference keeps the bytes alive while they are compared, whatever other holders
    // drop.
    std::shared_ptr<const std::string> held = e.bytes.lock();
    if (!held) {
      if (!free_slot) free_slot = &e;
      continue;
    }
    if (e.hash == hash && *held == text) {
      e.used = clock_;
      return SharedText::shared(std::move(held));
    }
    if (!oldest || e.used < oldest->used) oldest = &e;
  }
  auto bytes = std::make_shared<const std::string>(std::move(text));
  // With no dead slot and a full table every entry was live, so oldest is set: of entries used at
  // 5 and 3, the one at 3 goes.
  if (!free_slot) free_slot = entries_.size() < capacity_ ? &entries_.emplace_back() : oldest;
  *free_slot = Entry{hash, clock_, bytes};
  return SharedText::shared(std::move(bytes));
}

size_t SharedTextTable::live() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const Entry& e : entries_) n += e.bytes.expired() ? 0 : 1;
  return n;
}

}  // namespace brelm::base
