#include <gtest/gtest.h>

#include "derive/test_log.h"
#include "rpc/rewind.h"

namespace brelm::rpc {
namespace {

namespace sl = session_log;
using derive::test::LogBuilder;

uint64_t rewound(const LogBuilder& log, uint64_t at_seq) {
  const derive::Records records(log.records());
  const std::vector<derive::SeqRange> dead = derive::rewind_dead_ranges(records);
  return count_rewound_entries(records, at_seq, records.empty() ? 0 : records.back().seq, dead);
}

// A turn's records weigh 5 of 8; a second rewind to an earlier point does
// not count what the first one cut, nor the first rewind record.
TEST(RewindCount, ConversationRecordsOnlyAndNeverTwice) {
  LogBuilder log;
  log.add(derive::test::user("before"));
  const uint64_t kept = log.add(sl::SessionRename{"t", sl::RenameSource::kUser});
  log.add(sl::TurnStart{1});
  log.add(derive::test::user("hello"));
  sl::Usage usage;
  usage.turn = 1;
  usage.step = 1;
  usage.input_tokens = 10;
  usage.output_tokens = 5;
  log.add(usage);
  log.add(sl::FirstToken{1, 1, std::nullopt});
  log.add(sl::ToolCall{.turn = 1, .step = 1, .call_id = "c1", .name = "bash", .arguments = {}, .arguments_text = std::nullopt});
  log.add(sl::ToolResult{1, 1, "c1", derive::test::result("c1", "ok")});
  log.add(sl::StreamEnd{1, 1, 0, 0});
  const uint64_t head = log.add(sl::TurnEnd{1, "completed"});
  EXPECT_EQ(rewound(log, kept), 5u);
  EXPECT_EQ(rewound(log, head), 0u);

  log.add(sl::Rewind{kept});
  log.add(sl::TurnStart{2});
  EXPECT_EQ(rewound(log, 1), 1u);  // only the new turn_start: the rename weighs 0
  EXPECT_EQ(rewound(log, 0), 2u);  // and the first message
}

}  // namespace
}  // namespace brelm::rpc
