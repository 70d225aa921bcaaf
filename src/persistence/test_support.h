// Helpers for persistence tests (test-only, header-only).
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <optional>

#include "protocol/message.h"
#include "session_log/codec.h"
#include "session_log/entry.h"

namespace brelm::persistence::test {

// Runs `a` to its end on a private io_context driven by this thread.
template <class T>
T run(boost::asio::awaitable<T> a) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(a)); },
      boost::asio::detached);
  io.run();
  return std::move(*out);
}

// One record as its log line, "\n" included.
inline std::string line_of(uint64_t seq, session_log::LogEntryType kind) {
  session_log::LogEntry e = session_log::LogEntry::create(seq, std::move(kind), base::WallTime{});
  return session_log::write_log_entry(e) + "\n";
}

inline session_log::Message tool_result_message(uint64_t turn, std::string call_id,
                                                std::string rendered) {
  protocol::ToolResultData r{std::move(call_id), json::Value(), std::move(rendered), false};
  return {turn, 0,
          protocol::Message::create(protocol::Role::kTool, {protocol::message::ContentBlock{r}})};
}

}  // namespace brelm::persistence::test
