// The drop rule of a cell's handle.
#include <gtest/gtest.h>

#include "async/test_support.h"
#include "code_protocol/runtime.h"

namespace brelm::code_protocol {
namespace {

namespace asio = boost::asio;

// The runtime's ends of both queues beside the driver's handle, so a test can play both sides of
// one cell.
struct Queues {
  async::UnboundedSender<CellEvent> events;
  async::Receiver<CellCommand> commands;
  CellHandle handle;
};

Queues make_cell(std::string id) {
  auto events = async::unbounded_channel<CellEvent>();
  auto commands = async::unbounded_channel<CellCommand>();
  CellHandle handle(std::move(id), std::move(events.second), std::move(commands.first));
  return Queues{std::move(events.first), std::move(commands.second), std::move(handle)};
}

// Takes what is queued at this moment and does not wait, which is enough because the handle's
// sends complete at once.
std::vector<CellCommand> drain(async::Receiver<CellCommand>& rx) {
  std::vector<CellCommand> out;
  while (auto c = rx.try_recv()) out.push_back(std::move(*c));
  return out;
}

const CellCommand kDropped{CellTerminate{"cell handle dropped"}};

TEST(CellHandleTest, DroppingAnUnfinishedCellTerminatesIt) {
  // Moving into `gone` marks `q.handle` finished, so the scope's end yields one Terminate, not a
  // second when `q` itself dies.
  Queues q = make_cell("c1");
  { CellHandle gone = std::move(q.handle); }
  EXPECT_EQ(drain(q.commands), std::vector<CellCommand>{kDropped});

  // Replacing a handle drops the one it held; a moved-from handle is inert.
  Queues a = make_cell("a");
  Queues b = make_cell("b");
  // The assignment ends cell "a" and then adopts "b". Cell "b" gets no command, as its new owner
  // still lives.
  a.handle = std::move(b.handle);
  EXPECT_EQ(drain(a.commands), std::vector<CellCommand>{kDropped});
  EXPECT_EQ(a.handle.cell_id(), "b");
  EXPECT_TRUE(drain(b.commands).empty());
}

TEST(CellHandleTest, AFinishedCellOrAGoneRuntimeGetsNothing) {
  Queues q = make_cell("c1");
  ASSERT_TRUE(q.events.send(CellEvent{CellOutput{0, OutputKind::kText, "x"}}));
  ASSERT_TRUE(q.events.send(CellEvent{CellDone{}}));
  auto seen = async::testing::run_single_threaded([](CellHandle& h) -> asio::awaitable<int> {
    int n = 0;
    for (;;) {
      // The Output makes n 1 and the Done makes it 2 and sets `finished`. Without that break the
      // next call would wait, because `q.events` is still open.
      std::optional<CellEvent> e = co_await h.next_event();
      if (!e) break;
      ++n;
      if (h.finished()) break;
    }
    co_return n;
  }(q.handle));
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, 2);
  EXPECT_TRUE(q.handle.finished());
  { CellHandle gone = std::move(q.handle); }
  EXPECT_TRUE(drain(q.commands).empty());

  // Nobody takes commands any more: dropping is harmless, sending fails.
  Queues closed = make_cell("c2");
  // Closing the receiver stands for a runtime that has let go of the cell.
  closed.commands.close();
  EXPECT_FALSE(closed.handle.send(kDropped));
  { CellHandle gone = std::move(closed.handle); }
}

}  // namespace
}  // namespace brelm::code_protocol
