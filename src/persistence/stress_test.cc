// Concurrency of the store and the writer: run under ThreadSanitizer
// (-DTSAN=ON) as well as in the ordinary build.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "async/runtime.h"
#include "base/test_files.h"
#include "derive/messages.h"
#include "derive/test_log.h"
#include "log/capture.h"
#include "persistence/factory.h"
#include "persistence/replay.h"

namespace brelm::persistence {
namespace {

namespace sl = session_log;

TEST(StressTest, AppendersReadersFlushesAndReopensAgreeOnOneOrder) {
  log::ScopedCapture capture("off");
  base::test::TempDir dir;
  async::Runtime rt({.worker_threads = 2, .blocking_threads = 3});
  AsyncLocalFsFactory factory(rt.blocking(),
                              {.sessions_dir = dir / "s", .sync_tick = std::chrono::milliseconds(1)});
  const auto id = base::Uuid::new_v4();
  auto opened = rt.block_on(factory.create_log(id, std::nullopt));
  ASSERT_TRUE(opened.ok());
  std::shared_ptr<SessionLogStore> log = *opened;

  constexpr int kThreads = 4, kPerThread = 300;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto r = log->append_best_effort(
            sl::SessionRename{std::to_string(t) + ":" + std::to_string(i), sl::RenameSource::kUser});
        ASSERT_TRUE(r.ok());
      }
    });
  }
  std::thread reader([&] {
    while (!done.load()) {
      EntryPage page = log->entries_paginated(std::nullopt, PageDirection::kBackward, 20);
      for (size_t i = 1; i < page.entries.size(); ++i)
        ASSERT_GT(page.entries[i - 1].seq, page.entries[i].seq);
      (void)log->title();
    }
  });
  std::thread churn([&] {
    // Other sessions open and close on the same writer thread meanwhile.
    while (!done.load()) {
      auto other = rt.block_on(factory.create_log(base::Uuid::new_v4(), "/other"));
      ASSERT_TRUE(other.ok());
      ASSERT_TRUE((*other)->append_best_effort(sl::PlanMode{true}).ok());
      rt.block_on(factory.flush_all());
    }
  });
  for (auto& t : threads) t.join();
  done = true;
  reader.join();
  churn.join();
  rt.block_on(factory.flush_all());

  ASSERT_EQ(log->len(), size_t{kThreads * kPerThread});
  // The file holds the same records in the same order.
  SessionLogInner replayed;
  ASSERT_TRUE(replay_from_disk(replayed, dir / "s" / "_no-cwd" / (id.to_string() + ".jsonl")).ok());
  EXPECT_EQ(replayed.entries, log->entries());
}

// Appenders on several threads each wait for their record to be written
// and find it in the file, while the sync waits for its far-off tick.
TEST(StressTest, EachWriterFindsItsRecordInTheFileOnceWritten) {
  log::ScopedCapture capture("off");
  base::test::TempDir dir;
  async::Runtime rt({.worker_threads = 2, .blocking_threads = 2});
  AsyncLocalFsFactory factory(rt.blocking(),
                              {.sessions_dir = dir / "s", .sync_tick = std::chrono::hours(1)});
  const auto id = base::Uuid::new_v4();
  auto opened = rt.block_on(factory.create_log(id, std::nullopt));
  ASSERT_TRUE(opened.ok());
  std::shared_ptr<SessionLogStore> log = *opened;
  const std::filesystem::path file = dir / "s" / "_no-cwd" / (id.to_string() + ".jsonl");

  constexpr int kThreads = 4, kPerThread = 100;
  std::atomic<int> missing{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string title = "title " + std::to_string(t) + ":" + std::to_string(i);
        ASSERT_TRUE(log->append_best_effort(sl::SessionRename{title, sl::RenameSource::kUser}).ok());
        rt.block_on(log->written());
        if (base::test::read_file(file).find("\"" + title + "\"") == std::string::npos) {
          missing.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(missing.load(), 0);
}

// Readers derive the conversation (and so extend the kept one) and read
// the record index on several threads while others append messages,
// system prompts, rewinds and turn ends (each dropping the kept
// conversation, the next turn keeping one again) and an idle sweep gives
// back the records' spare room between turns; every list a reader got
// keeps reading the same while the store appends past it, and afterwards
// the kept conversation equals a fresh derivation and the index a fresh
// index.
TEST(StressTest, ConversationDerivedWhileAppending) {
  auto log = SessionLog::in_memory_with_id(base::Uuid::new_v4());
  constexpr int kAppenders = 2, kReaders = 3, kPerThread = 200;
  ASSERT_TRUE(log->append_best_effort(sl::TurnStart{1}).ok());
  std::atomic<int> running{kAppenders};
  std::vector<std::thread> threads;
  for (int t = 0; t < kAppenders; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto m = derive::test::user(std::to_string(t) + ":" + std::to_string(i));
        if (i % 7 == 0) m.role = protocol::Role::kSystem;
        ASSERT_TRUE(log->append_best_effort(sl::Message{1, 0, std::move(m)}).ok());
        if (t == 0 && i % 50 == 49) {
          ASSERT_TRUE(log->append_best_effort(sl::Rewind{log->len() - 5}).ok());
        }
        if (t == 1 && i % 40 == 39) {
          ASSERT_TRUE(log->append_best_effort(sl::TurnEnd{1, "completed"}).ok());
          std::this_thread::sleep_for(std::chrono::microseconds(200));  // derived between turns
          ASSERT_TRUE(log->append_best_effort(sl::TurnStart{1}).ok());
        }
      }
      --running;
    });
  }
  threads.emplace_back([&] {
    while (running.load() > 0) {
      log->release_idle_memory();
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      protocol::MessageList earlier;
      std::vector<std::string> earlier_texts;
      while (running.load() > 0) {
        const protocol::MessageList messages = log->derive_messages();
        ASSERT_LE(messages.size(), size_t{kAppenders * kPerThread});
        std::vector<std::string> texts;
        for (const protocol::Message& m : earlier) texts.push_back(m.text());
        ASSERT_EQ(texts, earlier_texts);
        earlier = messages;
        earlier_texts.clear();
        for (const protocol::Message& m : earlier) earlier_texts.push_back(m.text());
        log->read_indexed([](const derive::IndexedRecords& r) {
          const auto system = r.index().messages_with_role(protocol::Role::kSystem);
          if (!system.empty()) {
            const auto& newest = std::get<sl::Message>(r.records()[system.back()].kind);
            ASSERT_EQ(newest.message.role, protocol::Role::kSystem);
          }
          ASSERT_EQ(r.index().covered(), r.records().size());
        });
        std::this_thread::sleep_for(std::chrono::microseconds(100));  // let writers in
      }
    });
  }
  for (auto& t : threads) t.join();
  const std::vector<LogEntry> records = log->entries();
  derive::test::expect_same_conversation(log->derive_messages().to_vector(),
                                         derive::derive_messages(records), records);
  log->read_indexed(
      [](const derive::IndexedRecords& r) { derive::test::expect_same_index(r.index(), r.records()); });
}

}  // namespace
}  // namespace brelm::persistence
