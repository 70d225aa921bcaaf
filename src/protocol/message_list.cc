/*
 * Stores messages in raw fixed-capacity blocks and edits lists that view a counted prefix of one.
 * Edits land in the list's own vector; an insert inside the prefix first goes through unshare(),
 * after which list index and vector offset coincide.
 */
#include "protocol/message_list.h"

#include <algorithm>
#include <cassert>

namespace brelm::protocol {

MessageBlock::MessageBlock(size_t capacity)
    : data_(std::allocator<Message>().allocate(capacity)), capacity_(capacity) {}

MessageBlock::~MessageBlock() {
  // Slots from size_ up are raw storage, so only the first size_ are destroyed.
  std::destroy_n(data_, size_);
  std::allocator<Message>().deallocate(data_, capacity_);
}

void MessageBlock::append(Message m) {
  assert(!full());
  // Counted only after construction, so a throwing move leaves no unbuilt slot for the destructor.
  std::construct_at(data_ + size_, std::move(m));
  ++size_;
}

MessageList::MessageList(std::shared_ptr<const MessageBlock> block, size_t count)
    : block_(std::move(block)), shared_count_(block_ ? count : 0) {}

void MessageList::unshare() {
  if (shared_count_ == 0) {
    block_.reset();
    return;
  }
  std::vector<Message> all;
  all.reserve(size());
  // Copied, not moved: other lists may read the same block.
  all.insert(all.end(), block_->data(), block_->data() + shared_count_);
  std::move(own_.begin(), own_.end(), std::back_inserter(all));
  own_ = std::move(all);
  block_.reset();
  shared_count_ = 0;
}

MessageList::const_iterator MessageList::insert(const_iterator pos, Message m) {
  const size_t at = pos.index();
  if (at < shared_count_) unshare();
  // With 2 shared messages, index 3 gives offset 1; index 1 unshares first, so its offset stays 1.
  own_.insert(own_.begin() + static_cast<std::ptrdiff_t>(at - shared_count_), std::move(m));
  return {this, at};
}

MessageList::const_iterator MessageList::insert(const_iterator pos,
                                               std::initializer_list<Message> messages) {
  const size_t at = pos.index();
  if (at < shared_count_) unshare();
  own_.insert(own_.begin() + static_cast<std::ptrdiff_t>(at - shared_count_), messages);
  return {this, at};
}

void MessageList::clear() {
  block_.reset();
  shared_count_ = 0;
  own_.clear();
}

std::vector<Message> MessageList::to_vector() const { return {begin(), end()}; }

const Message* system_prompt_in_force(const MessageList& messages) {
  // Testing before decrementing keeps the unsigned index from wrapping on an empty list.
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (messages[i].role == Role::kSystem) return &messages[i];
  }
  return nullptr;
}

bool operator==(const MessageList& a, const MessageList& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace brelm::protocol
