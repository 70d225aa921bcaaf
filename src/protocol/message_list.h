// MessageList: a conversation handed from the session log to a model call
// without copying it.
//
// A list is a prefix of a shared, append-only MessageBlock followed by
// messages of its own. Copying a list copies the block pointer and its own
// messages only, so a step whose conversation has thousands of messages
// hands it to the model call, the retry loop and the adapter at the cost of
// its last few. The block's one writer (the store's kept conversation)
// only appends past the prefixes it has handed out, and a message never
// changes once in a block, so a list reads the same from any thread for as
// long as it lives. Changing a list never touches the block: appends go to
// its own messages, and an insert inside the shared prefix first copies
// the prefix into the list's own messages.
#pragma once

#include <compare>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "protocol/message.h"

namespace brelm::protocol {

// Append-only storage of messages with a fixed capacity; messages never
// move or change once appended. Not thread-safe for its writer: one owner
// appends under its own lock; readers read only below a count the owner
// gave them (as a MessageList) after it appended them.
class MessageBlock {
 public:
  explicit MessageBlock(size_t capacity);
  ~MessageBlock();
  MessageBlock(const MessageBlock&) = delete;
  MessageBlock& operator=(const MessageBlock&) = delete;

  size_t capacity() const { return capacity_; }
  // For the writer only: readers use the count they were given.
  size_t size() const { return size_; }
  bool full() const { return size_ == capacity_; }
  // Appends `m`; requires !full().
  void append(Message m);
  const Message* data() const { return data_; }

 private:
  Message* data_ = nullptr;
  size_t capacity_ = 0;
  size_t size_ = 0;
};

class MessageList {
 public:
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using iterator_concept = std::random_access_iterator_tag;
    using value_type = Message;
    using difference_type = std::ptrdiff_t;
    using pointer = const Message*;
    using reference = const Message&;

    const_iterator() = default;
    const_iterator(const MessageList* list, size_t i) : list_(list), i_(i) {}

    reference operator*() const { return (*list_)[i_]; }
    pointer operator->() const { return &(*list_)[i_]; }
    reference operator[](difference_type n) const { return (*list_)[i_ + n]; }
    const_iterator& operator++() { ++i_; return *this; }
    const_iterator operator++(int) { auto t = *this; ++i_; return t; }
    const_iterator& operator--() { --i_; return *this; }
    const_iterator operator--(int) { auto t = *this; --i_; return t; }
    const_iterator& operator+=(difference_type n) { i_ += n; return *this; }
    const_iterator& operator-=(difference_type n) { i_ -= n; return *this; }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return static_cast<difference_type>(a.i_) - static_cast<difference_type>(b.i_);
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.i_ == b.i_; }
    friend std::strong_ordering operator<=>(const const_iterator& a, const const_iterator& b) {
      return a.i_ <=> b.i_;
    }
    size_t index() const { return i_; }

   private:
    const MessageList* list_ = nullptr;
    size_t i_ = 0;
  };
  using value_type = Message;
  using size_type = size_t;
  using iterator = const_iterator;

  MessageList() = default;
  explicit MessageList(std::vector<Message> own) : own_(std::move(own)) {}
  MessageList(std::initializer_list<Message> own) : own_(own) {}
  // The first `count` messages of `block` (at most what it holds now).
  MessageList(std::shared_ptr<const MessageBlock> block, size_t count);

  size_t size() const { return shared_count_ + own_.size(); }
  bool empty() const { return size() == 0; }
  const Message& operator[](size_t i) const {
    return i < shared_count_ ? block_->data()[i] : own_[i - shared_count_];
  }
  const Message& front() const { return (*this)[0]; }
  const Message& back() const { return (*this)[size() - 1]; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

  // The list is shared_part() followed by own_part().
  std::span<const Message> shared_part() const {
    return {shared_count_ == 0 ? nullptr : block_->data(), shared_count_};
  }
  std::span<const Message> own_part() const { return own_; }

  void push_back(Message m) { own_.push_back(std::move(m)); }
  // Inserts `m` before `pos`; copies the shared prefix when `pos` lies in it.
  const_iterator insert(const_iterator pos, Message m);
  const_iterator insert(const_iterator pos, std::initializer_list<Message> messages);
  void clear();
  // Every message, copied into one vector.
  std::vector<Message> to_vector() const;

  friend bool operator==(const MessageList& a, const MessageList& b);

 private:
  // Copies the shared prefix into own_ and drops the block.
  void unshare();

  std::shared_ptr<const MessageBlock> block_;
  size_t shared_count_ = 0;
  std::vector<Message> own_;
};

// The system prompt in force in `messages`: the newest system-role message
// (each system prompt a session logs supersedes the ones before it, which
// stay in the log but leave the requests); null when there is none.
const Message* system_prompt_in_force(const MessageList& messages);

}  // namespace brelm::protocol
