#include "http/sse.h"

#include <gtest/gtest.h>

#include <deque>

#include "async/test_support.h"

namespace brelm::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A body that hands out scripted chunks, then an optional failure, then the
// end; or, when `hang` is set, never answers after the chunks.
class ScriptedBody final : public ByteSource {
 public:
  std::deque<std::string> chunks;
  std::optional<std::string> failure;
  bool hang = false;

  asio::awaitable<base::Result<std::optional<std::string>, std::string>> next() override {
    if (!chunks.empty()) {
      std::string c = std::move(chunks.front());
      chunks.pop_front();
      co_return std::optional<std::string>(std::move(c));
    }
    if (failure) co_return base::Fail(*failure);
    if (hang) co_await async::testing::forever();
    co_return std::optional<std::string>();
  }
};

// Reads every event; the last line is "end" or "error: <text>".
std::vector<std::string> read_all(std::unique_ptr<ScriptedBody> body,
                                  std::optional<std::chrono::milliseconds> idle = std::nullopt) {
  auto run = [](std::unique_ptr<ScriptedBody> body,
                std::optional<std::chrono::milliseconds> idle)
      -> asio::awaitable<std::vector<std::string>> {
    SseReader reader(std::move(body), idle);
    std::vector<std::string> out;
    for (;;) {
      auto ev = co_await reader.next_event();
      if (!ev) {
        out.push_back("error: " + ev.error().message);
        co_return out;
      }
      if (!ev->has_value()) {
        out.push_back("end");
        co_return out;
      }
      const SseEvent& e = **ev;
      out.push_back((e.event ? *e.event : "-") + "|" + e.data);
    }
  };
  auto result = async::testing::run_single_threaded(run(std::move(body), idle));
  return std::move(*result);
}

std::unique_ptr<ScriptedBody> body_of(std::vector<std::string> chunks) {
  auto b = std::make_unique<ScriptedBody>();
  for (auto& c : chunks) b->chunks.push_back(std::move(c));
  return b;
}

TEST(SseReader, ParsesEventsAcrossChunkings) {
  struct Case {
    std::string input;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"data: x\n\n", {"-|x", "end"}},
      {"event: message_start\ndata: x\n\n", {"message_start|x", "end"}},
      {"data: a\ndata: b\n\n", {"-|a\nb", "end"}},
      {"data: a\r\ndata: b\r\n\r\n", {"-|a\nb", "end"}},
      // A lone carriage return does not end a line.
      {"data: a\rb\n\n", {"-|a\rb", "end"}},
      {"data:   spaced  \n\n", {"-|spaced", "end"}},
      {"data:\u3000wide\u3000\n\n", {"-|wide", "end"}},  // Unicode white space trimmed
      {": comment\n\nevent: x\n\nid: 7\n\ndata: y\n\n", {"-|y", "end"}},  // name dropped
      {"data\n\ndata: z\n\n", {"-|z", "end"}},  // bare "data" is ignored
      {"data: \ndata: \n\n", {"-|\n", "end"}},   // empty values still count
      {"event: a\nevent: b\ndata: 1\n\n", {"b|1", "end"}},
      {"data: [DONE]\n\ndata: after\n\n", {"end"}},
      {"event: done\ndata: [DONE]\n\n", {"end"}},
      {"data: x\n", {"-|x", "end"}},  // the body ends before the blank line
      {"data: x", {"end"}},           // a partial line is lost
      {"data: x\ndata: part", {"-|x", "end"}},
      {"data: \xff\n\n", {"-|\xef\xbf\xbd", "end"}},  // invalid UTF-8 replaced
      {"DATA: x\n\nEvent: e\ndata: y\n\n", {"-|y", "end"}},  // case-sensitive fields
      // Fields after blanks are read; a line of blanks ends no event.
      {"  data: x\n\n", {"-|x", "end"}},
      {"\tevent: e\n data: y\n\n", {"e|y", "end"}},
      {"data: a\n \t \ndata: b\n\n", {"-|a\nb", "end"}},
      // Lines longer than one vector step, with and without bytes past 0x7F
      // before or after their end; events that follow one another.
      {"data: 0123456789abcdefghij\n\ndata: \xff\n\n", {"-|0123456789abcdefghij", "-|\xef\xbf\xbd", "end"}},
      {"data: 0123456789abcdefghij \xc3\xa9\xff\n\n", {"-|0123456789abcdefghij \xc3\xa9\xef\xbf\xbd", "end"}},
      {"data: \xff" "0123456789abcdefghij\ndata: second line\n\nevent: e\ndata: next\n\n",
       {"-|\xef\xbf\xbd" "0123456789abcdefghij\nsecond line", "e|next", "end"}},
      {"data: first\n\ndata: a longer second event\ndata: x\n\ndata: third\n\n",
       {"-|first", "-|a longer second event\nx", "-|third", "end"}},
  };
  for (const Case& c : cases) {
    // Whole, and split one byte at a time.
    EXPECT_EQ(read_all(body_of({c.input})), c.expected) << c.input;
    std::vector<std::string> bytes;
    for (char ch : c.input) bytes.emplace_back(1, ch);
    EXPECT_EQ(read_all(body_of(bytes)), c.expected) << c.input << " (byte by byte)";
  }
}

// Whole plain events are taken in one pass when they lie whole in the
// buffer; every other shape goes line by line. Fed one byte at a time, the
// reader never holds a whole event, so that reading is the line-by-line one:
// the stream whole and cut in two at every offset must read the same.
TEST(SseReader, WholeEventsReadAsLineByLine) {
  const std::string json = R"({"type":"x","text":"a b"})";
  const std::string inputs[] = {
      "event: content_block_delta\ndata: " + json + "\n\n",
      "data: " + json + "\n\ndata: " + json + "\n\n",
      "event:x\ndata:" + json + "\n\nevent: y\ndata: " + json + "\n\n",
      "event: a b\ndata: {}\n\ndata: 1\n\n",
      // Comments, other fields, a second name, several data lines.
      ": ping\n\nevent: x\ndata: {}\n\n",
      "id: 1\nevent: x\ndata: {}\n\nretry: 5\ndata: {}\n\n",
      "event: a\nevent: b\ndata: {}\n\n",
      "event: a\ndata: {}\ndata: {}\n\n",
      "event: a\n\ndata: {}\n\n",
      // Carriage returns: CRLF, a lone CR, at the ends of values.
      "event: a\r\ndata: {}\r\n\r\n",
      "event: a\ndata: {}\n\r\ndata: {}\n\n",
      "event: a\rdata: {}\n\n",
      "data: {}\r\n\n",
      // White space rules: none, one, two spaces, tabs, trailing, Unicode.
      "event:  a\ndata:  {}\n\n",
      "event:\ta\ndata: {} \n\n",
      "event: a \ndata:\t{}\n\n",
      "event: \u3000a\ndata: {}\u3000\n\n",
      // Fields without a colon or a value, case, a BOM, bytes past 0x7F.
      "event\ndata: {}\n\n",
      "event:\ndata:\n\n",
      "event: \ndata: {}\n\n",
      "data\n\nEVENT: a\ndata: {}\n\n",
      "\xef\xbb\xbf" "event: a\ndata: {}\n\n",
      "event: \xc3\xa9\ndata: {\"t\":\"\xc3\xa9\xff\"}\n\n",
      "event: a\ndata: {\"t\":\"\xff\"}\n\n",
      "event: a\xff\ndata: {}\n\n",
      // The end marker, with and without a name; an event the body ends in.
      "event: a\ndata: [DONE]\n\ndata: {}\n\n",
      "data: [DONE]\n\n",
      "event: a\ndata: {}\n",
      "event: a\ndata: {}",
      // Values longer than one vector step.
      "event: " + std::string(40, 'n') + "\ndata: {\"" + std::string(70, 'd') + "\"}\n\n",
  };
  for (const std::string& input : inputs) {
    std::vector<std::string> bytes;
    for (char ch : input) bytes.emplace_back(1, ch);
    const std::vector<std::string> expected = read_all(body_of(bytes));
    EXPECT_EQ(read_all(body_of({input})), expected) << input;
    for (std::size_t cut = 1; cut < input.size(); ++cut) {
      EXPECT_EQ(read_all(body_of({input.substr(0, cut), input.substr(cut)})), expected)
          << input << " cut at " << cut;
    }
  }
}

TEST(SseReader, EnforcesLimitsAndReportsFailures) {
  // The complete lines of a chunk go out before the limit is judged: a
  // large chunk (a reader that fell behind gets everything that arrived at
  // once) holding an event and then more than 4 MiB without a newline
  // gives the event, then the error.
  std::string event_then_overlong = "data: a\n\n" + std::string(kSseLimit + 1, 'x');
  EXPECT_EQ(read_all(body_of({event_then_overlong})),
            (std::vector<std::string>{"-|a", "error: sse line exceeded 4194304 bytes without a newline"}));
  // The same across chunks.
  EXPECT_EQ(read_all(body_of({"data: a\n\n" + std::string(kSseLimit, 'x'), "x"})),
            (std::vector<std::string>{"-|a", "error: sse line exceeded 4194304 bytes without a newline"}));

  // A chunk of exactly the limit is taken.
  std::string exact(kSseLimit - 2, 'a');
  EXPECT_EQ(read_all(body_of({exact, "\n\n"})).back(), "end");

  // Two data lines of 3 MiB fail at the second.
  std::string three_mib = "data: " + std::string(3 * 1024 * 1024, 'x') + "\n";
  EXPECT_EQ(read_all(body_of({three_mib, three_mib, "\n"})),
            std::vector<std::string>{"error: sse event data exceeded 4194304 bytes "
                                     "before a blank-line dispatch"});

  auto broken = body_of({"data: a\n\n"});
  broken->failure = "connection reset";
  EXPECT_EQ(read_all(std::move(broken)),
            (std::vector<std::string>{"-|a", "error: sse read error: connection reset"}));
}

TEST(SseReader, IdleTimeoutEndsTheRead) {
  auto silent = body_of({"data: a\n\n"});
  silent->hang = true;
  EXPECT_EQ(read_all(std::move(silent), 20ms),
            (std::vector<std::string>{"-|a", "error: sse read timed out after 20ms"}));
}

}  // namespace
}  // namespace brelm::http
