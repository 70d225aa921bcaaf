#include "base/shared_text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace brelm::base {
namespace {

std::shared_ptr<const std::string> bytes(std::string s) {
  return std::make_shared<const std::string>(std::move(s));
}

// Owned or shared, a text reads, compares and prints as the string it
// holds; copies of a shared text share its bytes, and every way of changing
// a text changes it for its holder alone.
TEST(SharedTextTest, ReadsAsItsStringAndAChangeNeverReachesOtherHolders) {
  const std::string text = "a \"quoted\"\n\u00e9 line";
  const SharedText owned(text);
  const SharedText shared = SharedText::shared(bytes(text));
  EXPECT_FALSE(owned.is_shared());
  EXPECT_TRUE(shared.is_shared());
  for (const SharedText* t : {&owned, &shared}) {
    const std::string& s = *t;
    const std::string_view v = *t;
    EXPECT_EQ(s, text);
    EXPECT_EQ(v, text);
    EXPECT_EQ(t->size(), text.size());
    EXPECT_EQ(std::string(t->begin(), t->end()), text);
    EXPECT_EQ(*t, text);
    EXPECT_EQ(*t, text.c_str());
    EXPECT_EQ(*t, std::string_view(text));
    EXPECT_EQ(*t + "!", text + "!");
    EXPECT_EQ("!" + *t, "!" + text);
    EXPECT_FALSE(*t == text + "!");
  }
  EXPECT_EQ(owned, shared);
  EXPECT_EQ(shared.share().get(), &shared.str());
  EXPECT_EQ(owned.share(), nullptr);

  const SharedText copy = shared;
  EXPECT_TRUE(copy.shares_with(shared));
  EXPECT_EQ(copy.data(), shared.data());
  EXPECT_FALSE(SharedText::shared(bytes(text)).shares_with(shared));  // equal, not the same
  EXPECT_FALSE(SharedText(owned).shares_with(owned));  // owned copies are deep

  // Each writer: the other holders keep the bytes as they were.
  using Change = void (*)(SharedText&);
  const Change changes[] = {
      [](SharedText& t) { t.edit() += "!"; },
      [](SharedText& t) { t += "!"; },
      [](SharedText& t) { t += '!'; },
      [](SharedText& t) { t = t.str() + "!"; },
  };
  for (Change change : changes) {
    SharedText mine = shared;
    change(mine);
    EXPECT_FALSE(mine.is_shared());
    EXPECT_EQ(mine, text + "!");
    EXPECT_EQ(shared, text);
    EXPECT_EQ(copy, text);
  }
  SharedText taken = shared;
  EXPECT_EQ(std::move(taken).release(), text);
  EXPECT_EQ(taken, "");
  EXPECT_EQ(shared, text);

  // A null keeper is an empty owned text.
  EXPECT_FALSE(SharedText::shared(nullptr).is_shared());
  EXPECT_TRUE(SharedText::shared(nullptr).empty());
}

// The table hands out one buffer for equal texts while any holder keeps it,
// never keeps a text alive itself, and remembers a bounded number of texts.
TEST(SharedTextTest, TheTableSharesEqualLiveTextsAndHoldsThemWeakly) {
  SharedTextTable table(2);
  SharedText a = table.share("prompt a");
  const SharedText a2 = table.share("prompt a");
  EXPECT_TRUE(a.shares_with(a2));
  EXPECT_EQ(a2, "prompt a");
  const SharedText b = table.share("prompt b");
  EXPECT_FALSE(b.shares_with(a));
  EXPECT_EQ(table.live(), 2u);

  // A holder that changes its text leaves the shared one as it was.
  a.edit() += " changed";
  EXPECT_EQ(a2, "prompt a");
  EXPECT_TRUE(table.share("prompt a").shares_with(a2));

  // Full, with every text live: a new one takes the place of the one asked
  // for least lately ("prompt b": "prompt a" was asked for since). A text
  // pushed out is still held by its holders, only no longer found.
  {
    const SharedText c = table.share("prompt c");
    EXPECT_EQ(c, "prompt c");
    EXPECT_EQ(table.live(), 2u);
  }
  EXPECT_EQ(b, "prompt b");
  EXPECT_FALSE(table.share("prompt b").shares_with(b));
  EXPECT_TRUE(table.share("prompt a").shares_with(a2));
  // A place whose text nobody holds any more is taken before a live one's.
  const SharedText d = table.share("prompt d");
  EXPECT_TRUE(table.share("prompt a").shares_with(a2));
  EXPECT_TRUE(table.share("prompt d").shares_with(d));

  // Dropped by every holder, a text is not kept by the table.
  SharedTextTable weak(4);
  {
    const SharedText t = weak.share("x");
    EXPECT_EQ(weak.live(), 1u);
  }
  EXPECT_EQ(weak.live(), 0u);
  EXPECT_EQ(weak.share("x"), "x");
}

// Texts of two tables copied, read, changed and dropped on many threads at
// once, while those threads share new and equal texts through the tables
// (one with room for every text, whose live texts are always found; one
// with room for one, whose entries are pushed out and taken again all
// along, their last holders gone on other threads): every reader sees its
// text whole, and equal live texts of the roomy table share one buffer.
// Run under ThreadSanitizer too (-DTSAN=ON), where it is the proof that the
// sharing is sound.
TEST(SharedTextTest, CopiesAndTheTablesAreSharedAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  const std::vector<std::string> texts = {std::string(7000, 'p'), std::string(7000, 'q'),
                                          std::string(3000, 'r'), "small"};
  SharedTextTable roomy(texts.size());
  SharedTextTable tight(1);
  const SharedText held = roomy.share(texts[0]);  // held all along: always found
  std::atomic<int> mismatches{0};
  std::atomic<int> unshared{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      std::vector<SharedText> mine;
      for (int r = 0; r < kRounds; ++r) {
        const std::string& want = texts[static_cast<size_t>(i + r) % texts.size()];
        const SharedText t = roomy.share(want);
        const SharedText u = tight.share(want);
        if (t != want || u != want) ++mismatches;
        if (want == texts[0] && !t.shares_with(held)) ++unshared;
        SharedText copy = r % 2 ? t : u;
        if (!copy.shares_with(r % 2 ? t : u)) ++unshared;
        if (r % 3 == 0) copy += "!";
        mine.push_back(std::move(copy));
        mine.push_back(held);
        if (mine.size() > 6) mine.erase(mine.begin(), mine.begin() + 2);
        if (std::string_view(mine.back()) != texts[0]) ++mismatches;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(unshared.load(), 0);
  EXPECT_EQ(held, texts[0]);
  EXPECT_EQ(roomy.live(), 1u);  // only `held` is still held
  EXPECT_EQ(tight.live(), 0u);
}

}  // namespace
}  // namespace brelm::base
