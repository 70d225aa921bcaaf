// A list over a shared block: what it reads, how changes stay its own, and
// that the block's later appends never show in lists handed out before.
#include "protocol/message_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brelm::protocol {
namespace {

using message::ContentBlock;

Message text(std::string t) { return Message::create(Role::kUser, {ContentBlock::text(std::move(t))}); }

std::vector<std::string> texts(const MessageList& list) {
  std::vector<std::string> out;
  for (const Message& m : list) out.push_back(m.text());
  return out;
}

using Texts = std::vector<std::string>;

TEST(MessageList, SharedPrefixThenOwnMessages) {
  auto block = std::make_shared<MessageBlock>(4);
  block->append(text("a"));
  block->append(text("b"));
  MessageList list(block, block->size());
  list.push_back(text("own"));
  block->append(text("later"));  // past the list's prefix: not in it

  EXPECT_EQ(texts(list), (Texts{"a", "b", "own"}));
  EXPECT_EQ(list.size(), 3u);
  EXPECT_EQ(list.front().text(), "a");
  EXPECT_EQ(list.back().text(), "own");
  EXPECT_EQ(list.shared_part().size(), 2u);
  EXPECT_EQ(list.own_part().size(), 1u);
  EXPECT_EQ(&list[1], &block->data()[1]);  // read in place, not copied

  // A copy shares the prefix; changes to either stay its own.
  MessageList copy = list;
  copy.push_back(text("copy"));
  EXPECT_EQ(texts(list), (Texts{"a", "b", "own"}));
  EXPECT_EQ(texts(copy), (Texts{"a", "b", "own", "copy"}));
  EXPECT_NE(list, copy);
  copy = list;
  EXPECT_EQ(list, copy);
}

TEST(MessageList, InsertsAnywhereWithoutTouchingTheBlock) {
  auto block = std::make_shared<MessageBlock>(2);
  block->append(text("a"));
  block->append(text("b"));
  struct Case {
    size_t at;
    Texts want;
  };
  for (const Case& c : {Case{0, {"x", "a", "b", "own"}}, Case{1, {"a", "x", "b", "own"}},
                        Case{2, {"a", "b", "x", "own"}}, Case{3, {"a", "b", "own", "x"}}}) {
    SCOPED_TRACE(c.at);
    MessageList list(block, 2);
    list.push_back(text("own"));
    auto it = list.insert(list.begin() + static_cast<std::ptrdiff_t>(c.at), text("x"));
    EXPECT_EQ(it->text(), "x");
    EXPECT_EQ(texts(list), c.want);
  }
  EXPECT_EQ(texts(MessageList(block, 2)), (Texts{"a", "b"}));
  // Lists equal by their messages, however they hold them.
  EXPECT_EQ(MessageList(block, 2), MessageList({block->data()[0], block->data()[1]}));
  MessageList list(block, 2);
  list.clear();
  EXPECT_TRUE(list.empty());
}

}  // namespace
}  // namespace brelm::protocol
