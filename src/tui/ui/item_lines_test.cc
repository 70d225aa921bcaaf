// The lines of each kind of transcript item, and the cache that builds
// them once per item, width and verbose flag.
#include "tui/ui/item_lines.h"

#include <set>

#include <gtest/gtest.h>

#include "term/test_support.h"

namespace brelm::tui::ui {
namespace {

using term::Line;

using term::testing::describe_line;

// The id and revision are arbitrary: the layout reads only the value. In the described lines "|"
// parts the spans and the letters in braces give a span's style.
std::vector<std::string> item_lines(const ChatItem::Value& value, uint16_t width, bool verbose) {
  std::vector<std::string> out;
  for (const Line& l : chat_item_lines(ChatItem{1, 1, value}, width, verbose)) out.push_back(describe_line(l));
  return out;
}

TEST(ChatItemLines, EachKind) {
  using V = std::vector<std::string>;
  // The output mixes "\r\n" and "\n"; the expected lines show that no carriage return is left in
  // the text.
  const ChatItem::Tool ran{250, "c1", "read", "{\"path\":\"a\"}", "a\r\nb\nc", ToolStatus::kOk};
  // Neither a duration nor output, so the head line ends in an empty span, seen as a trailing "|".
  ChatItem::Tool running{std::nullopt, "c2", "bash", "{}", std::nullopt, ToolStatus::kRunning};
  ChatItem::Tool failed = running;
  failed.status = ToolStatus::kFailed;
  failed.output = "denied";
  // Has reasoning, but its case runs without verbose, so none of it may appear in the expected
  // lines.
  const ChatItem::Assistant answer{"Hello **you** and a long tail", {"think\nmore", "again"}, std::nullopt};
  struct Case {
    std::string_view name;
    ChatItem::Value value;
    uint16_t width;
    bool verbose;
    V lines;
  };
  // Widths are chosen to sit at the wrapping edge. The verbose tool case uses 12, just what
  // {"path":"a"} takes up, so the arguments break after "args:" and nowhere else; the reasoning
  // case uses 10, which leaves 6 cells after the prefix and splits "think more now" into three
  // lines.
  const Case cases[] = {
      {"user", ChatItem::User{"# Hi there you"}, 6, false, {"> {gb}", "Hi{cbu}", "there{cbu}", "you{cbu}", ""}},
      {"echo", ChatItem::Echo{"a b"}, 10, false, {"> {gb}", "a b", ""}},
      {"empty user text", ChatItem::User{""}, 10, false, {"> {gb}", ""}},
      {"tool without output", running, 20, false, {" … {y}|bash{b}|"}},
      {"tool output: first two lines and how many more", ran, 20, false,
       {" ✓ {g}|read{b}| 250ms{d}", "    a{d}", "    b{d}", "    … 1 more line (Ctrl+O){d}"}},
      {"tool verbose: arguments wrapped, all output",
       ran,
       12,
       true,
       {" ✓ {g}|read{b}| 250ms{d}", "    args:{d}", "{\"path\":\"a\"}{d}", "    a{d}", "    b{d}", "    c{d}"}},
      {"failed tool", failed, 20, false, {" ✗ {r}|bash{b}|", "    denied{d}"}},
      {"assistant without model", answer, 40, false, {" assistant {cb}", "Hello |you{b}| and a long tail", ""}},
      // Wrapped short of W by the prefix, so that nothing is cut off.
      {"assistant verbose: reasoning lines after the prefix, within W",
       ChatItem::Assistant{"ok", {"think more now", "again"}, "m-1"},
       10,
       true,
       {" m-1 {cb}", "  | {d}|think", "  | {d}|more", "  | {d}|now", "  | {d}|again", "ok", ""}},
      {"an edit's change as a diff, six lines and a count without verbose",
       ChatItem::Tool{std::nullopt, "e", "edit",
                      R"({"file_path":"f","old_string":"keep\na\nb\nc\nd\nend","new_string":"keep\nA\nB\nend"})",
                      std::nullopt, ToolStatus::kRunning},
       40, false,
       {" … {y}|edit{b}|", "      keep{d}", "    - a{r}", "    - b{r}", "    - c{r}", "    - d{r}", "    + A{g}",
        "    … 2 more lines (Ctrl+O){d}"}},
      {"error", ChatItem::Error{"session deleted"}, 20, false, {" ⚠ session deleted{r}", ""}},
      // A failure's message is read whole, however long.
      {"an error wraps", ChatItem::Error{"http 400: the model m is unknown"}, 16, false,
       {" ⚠ http 400: the{r}", "   model m is{r}", "   unknown{r}", ""}},
      {"a retry wraps, no blank line after it", ChatItem::Retry{"http 500: retrying in 2 s"}, 16, false,
       {" ↻ http 500:{y}", "   retrying in 2{y}", "   s{y}"}},
      {"a command's output: the blank line before its exit code is not counted",
       ChatItem::Tool{std::nullopt, "c", "bash", "{}", "a\nb\nc\n\n[exit code: 0]", ToolStatus::kOk},
       30, false, {" ✓ {g}|bash{b}|", "    a{d}", "    b{d}", "    … 2 more lines (Ctrl+O){d}"}},
      {"a refused edit says why before the change it asked for",
       ChatItem::Tool{std::nullopt, "e", "edit", R"({"file_path":"f","old_string":"a","new_string":"b"})",
                      "old_string not found", ToolStatus::kFailed},
       40, false, {" ✗ {r}|edit{b}|", "    old_string not found{d}", "    - a{r}", "    + b{g}"}},
      {"a bidirectional override from the model is shown, not obeyed", ChatItem::Assistant{"ab\u202ecd", {}, "m"},
       30, false, {" m {cb}", "ab<U+202E>cd", ""}},
      {"tabs in tool output stop every 8 columns", ChatItem::Tool{std::nullopt, "c", "read", "{}", "1\t# Notes\na\tb", ToolStatus::kOk},
       30, false, {" ✓ {g}|read{b}|", "    1       # Notes{d}", "    a       b{d}"}},
  };
  // All cases share this one check, so the name is what tells a failing one apart.
  for (const Case& c : cases) EXPECT_EQ(item_lines(c.value, c.width, c.verbose), c.lines) << c.name;
}

// Gives each item an id and a revision of its own and leaves the transcript at the revision of the
// last, as the cache needs to notice changes.
Transcript transcript_of(std::vector<ChatItem::Value> values) {
  Transcript t;
  for (auto& v : values) {
    ++t.revision;
    t.items.push_back(ChatItem{t.next_item_id++, t.revision, std::move(v)});
  }
  return t;
}

// Reads the whole transcript, so every item counts as shown in the current frame. The pointers are
// turned into text at once, before another update() can end their life.
std::vector<std::string> cached_lines(LineCache& cache) {
  std::vector<const Line*> lines;
  cache.lines(0, cache.line_count(), lines);
  std::vector<std::string> out;
  for (const Line* l : lines) out.push_back(describe_line(*l));
  return out;
}

// Follows one cache through successive changes; items_built() adds up over the whole test, so each
// expected number includes the ones before it.
TEST(LineCache, BuildsOnlyWhatChanged) {
  Transcript t = transcript_of({ChatItem::User{"one"}, ChatItem::Error{"two"}});
  LineCache cache;
  cache.update(t, 20, false);
  EXPECT_EQ(cache.items_built(), 2u);
  // Three lines for the user item and two for the error.
  EXPECT_EQ(cached_lines(cache), (std::vector<std::string>{"> {gb}", "one", "", " ⚠ two{r}", ""}));
  // Unchanged transcript, width and flag: nothing built.
  cache.update(t, 20, false);
  EXPECT_EQ(cache.items_built(), 2u);

  // An item appended, and one changed in place: those two only.
  t.items.push_back(ChatItem{t.next_item_id++, ++t.revision, ChatItem::User{"three"}});
  // Both changes leave the known ids at their old indices, so the cache takes its in-place path.
  std::get<ChatItem::User>(t.items[0].value).text = "ONE";
  // The item's own revision must change as well, or the cache would take its old count as still
  // right.
  t.items[0].revision = t.revision;
  cache.update(t, 20, false);
  // Two from before, plus the changed item and the added one.
  EXPECT_EQ(cache.items_built(), 4u);
  // 3 + 2 + 3: the error between the two user items still has its two lines.
  EXPECT_EQ(cache.line_count(), 8u);
  EXPECT_EQ(cached_lines(cache)[1], "ONE");

  // An item put in front and one removed: the new one only.
  t.items.push_front(ChatItem{t.next_item_id++, ++t.revision, ChatItem::Error{"zero"}});
  // Index 2 because the new item in front has moved "two" up by one. Ids now differ from index 0
  // on, which sends the cache to its lookup by id.
  t.items.erase(t.items.begin() + 2);  // "two"
  cache.update(t, 20, false);
  // "ONE" and "three" are found by id with the same revision and keep their counts.
  EXPECT_EQ(cache.items_built(), 5u);
  EXPECT_EQ(cached_lines(cache),
            (std::vector<std::string>{" ⚠ zero{r}", "", "> {gb}", "ONE", "", "> {gb}", "three", ""}));

  // A new width or verbose flag: everything again.
  cache.update(t, 30, false);
  // Three items are left, so each full layout adds three: 5 + 3 here and 8 + 3 below.
  EXPECT_EQ(cache.items_built(), 8u);
  cache.update(t, 30, true);
  // The flag alone is enough, even though these kinds look the same with and without it.
  EXPECT_EQ(cache.items_built(), 11u);

  // A cleared transcript whose items have new ids: nothing of the old kept.
  t.clear();
  t.items.push_back(ChatItem{t.next_item_id++, ++t.revision, ChatItem::User{"new"}});
  cache.update(t, 30, true);
  EXPECT_EQ(cached_lines(cache), (std::vector<std::string>{"> {gb}", "new", ""}));
}

TEST(LineCache, LinesOfAWindow) {
  std::vector<ChatItem::Value> values;
  for (int i = 0; i < 50; ++i) values.push_back(ChatItem::Error{std::to_string(i)});
  const Transcript t = transcript_of(values);
  LineCache cache;
  cache.update(t, 20, false);
  ASSERT_EQ(cache.line_count(), 100u);
  // Each window a frame of its own: the items of the frame before let go
  // of their lines and are built again when they come back into view.
  for (std::size_t first : {0u, 1u, 49u, 51u, 97u, 99u, 100u, 150u, 1u}) {
    // Nothing has changed, so this only starts a new frame; the window before it was last shown
    // two updates ago and loses its lines here.
    cache.update(t, 20, false);
    std::vector<const Line*> got;
    cache.lines(first, 3, got);
    std::vector<std::string> want;
    std::set<std::size_t> items;
    for (std::size_t i = first; i < first + 3 && i < 100; ++i) {
      want.push_back(i % 2 ? "" : " ⚠ " + std::to_string(i / 2) + "{r}");
      items.insert(i / 2);
    }
    std::vector<std::string> shown;
    for (const Line* l : got) shown.push_back(describe_line(*l));
    EXPECT_EQ(shown, want) << first;
    // Ends the frame just drawn. Its items were stamped in that frame and stay held, so the number
    // held equals the items in the window, 0 for a window past the end.
    cache.update(t, 20, false);
    EXPECT_EQ(cache.items_held(), items.size()) << first << ": only the items in view hold lines";
  }
  // The 50 come from the first update(); the later ones find the same revision, and building lines
  // for a window is not counted.
  EXPECT_EQ(cache.items_built(), 50u) << "drawing lays nothing out again";
}

}  // namespace
}  // namespace brelm::tui::ui
