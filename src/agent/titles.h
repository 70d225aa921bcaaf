// Session titles: a short title the model writes from the human messages
// of a session, produced in a background task per session so that no turn
// ever waits for it. The result is a session_rename record with the source
// "provider", announced with TitleChanged. A title the user set is never
// overwritten unless a client asks for a fresh one (forced).
//
// A prompt the model never answered titles nothing: a turn's title task
// waits until the turn knows (its first model output, or its failure)
// and writes neither the fallback title nor the model's when the turn
// failed first. The next prompt that is answered titles the session then.
//
// How the turn machine uses it:
//   - at turn start, before appending the turn's messages:
//       auto due = read_log(*log, [&](const derive::IndexedRecords& r) {
//         return title_due(r, parent_session, turn_messages, retitle_every_prompt); });
//       auto fallback = fallback_title_text(turn_messages);  // when the log has no title
//     and, once the messages are appended (before the instruction
//     reconcile), when either is set:
//       auto answer = async::oneshot_channel<bool>();
//       titles.launch({selection, registry, log, events, due.value_or(false), false,
//                      fallback, due.has_value(), std::move(answer.second)});
//     then answer.first.send(true) at the model's first output, send(false)
//     when the turn fails before it (dropping it unsent counts as true);
//   - TurnRunner::refresh_session_title: launch_title_refresh(...);
//   - TurnRunner::abort_session_title: titles.abort(session id);
//   - purging a session: titles.forget(session id).
//
// Every model call goes through routes::llm_stream_call. The title call is
// its own request (64 output tokens, no tools, no effort, no cache key);
// nothing of it reaches a step's request.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/turn_prompt.h"
#include "async/oneshot.h"
#include "async/task.h"
#include "async/timer.h"
#include "async/watch.h"
#include "protocol/message.h"
#include "protocol/settings.h"
#include "routes/registry.h"

namespace brelm::derive {
class IndexedRecords;  // record_index.h
}
namespace brelm::llm {
struct LlmRequest;  // request.h
}
namespace brelm::protocol {
class MessageList;  // message_list.h
}

namespace brelm::agent {

inline constexpr std::string_view kTitleInstruction =
    "Create a concise title for an AI coding-assistant session from the supplied human messages. "
    "Return only the title on one line, in plain text of natural language, with no quotes, "
    "prefix, explanation, Markdown, XML, or terminal control codes. No code is allowed. Use the "
    "language of the messages. Aim for about 5 words in non-CJK languages or 10 CJK characters.";
inline constexpr uint32_t kTitleMaxTokens = 64;
// Bytes of human text a title made from all messages reads at most.
inline constexpr size_t kTitleInputBudget = 8000;

// The texts of a conversation's human messages (user role, no source),
// each its text blocks joined by one space, empty ones and those whose id
// is in `left_out` left out.
std::vector<std::string> collect_human_texts(const protocol::MessageList& conversation,
                                             const std::vector<base::Uuid>& left_out = {});

// Whether a turn starting now launches a title, and with which
// all-messages flag; nullopt: no title. `records` is the log before the
// turn's own messages are appended; `turn_messages` are those messages.
std::optional<bool> title_due(const derive::IndexedRecords& records,
                              const std::optional<std::string>& parent_session,
                              const std::vector<protocol::Message>& turn_messages,
                              bool retitle_every_prompt);

// The text the session's fallback title is made from: the first prompt a
// client sent (a human message with text and an rpc id) among
// `turn_messages`, without the "/name" of the skill it invokes (the skill
// message right after it); nullopt without one.
std::optional<std::string> fallback_title_text(const std::vector<protocol::Message>& turn_messages);

// The title call for `texts` (the human texts in session order): the
// first, cut to kTitleInputBudget bytes (whole characters: a prompt may be
// megabytes long); with `all_messages`, the texts after it while the total
// stays within the budget. nullopt when there is no text.
std::optional<llm::LlmRequest> title_llm_request(const protocol::ModelSelection& selection,
                                                 const std::vector<std::string>& texts,
                                                 bool all_messages);

// The title in a model's answer, before normalize_session_title: its
// first line with text, without a "Title:" label, Markdown (heading, list
// and quote markers, emphasis, code spans, links) and the quotes around
// it. Models add these although asked not to; a user's own title keeps
// them.
std::string clean_title_answer(std::string_view answer);

struct TitleRequest {
  protocol::ModelSelection selection;
  std::shared_ptr<const routes::LlmRegistry> registry;
  std::shared_ptr<persistence::SessionLogStore> log;
  EventSender events;
  bool all_messages = false;
  bool forced = false;
  // Recorded first, as fallback_session_title of it with the source
  // "fallback", when the session has no title yet.
  std::optional<std::string> fallback = std::nullopt;
  // Whether the model is asked for a title (after the fallback).
  bool generate = true;
  // For a turn's title: whether the model answered the turn's prompt,
  // awaited before anything is written. false: the turn failed first, and
  // nothing is written. Closed without a value (the turn was stopped or
  // went away) counts as answered. Absent: nothing to wait for.
  std::optional<async::OneshotReceiver<bool>> answered = std::nullopt;
};

// Records the fallback title and generates the model's. Every outcome is
// a record, an event or a log line (target "agent_loop"); cancelling it
// before the model's answer is complete writes no model title. The texts
// sent leave out the prompts of turns that failed unanswered
// (unanswered_prompt_ids).
boost::asio::awaitable<void> generate_session_title(TitleRequest request);

// The title tasks of every session, keyed by the session id text: at most
// one entry per session. Thread-safe.
class TitleTasks {
 public:
  // `timer` bounds settled().
  explicit TitleTasks(boost::asio::any_io_executor executor,
                      std::shared_ptr<async::Timer> timer = async::real_timer())
      : executor_(std::move(executor)), timer_(std::move(timer)) {}

  // Cancels the session's running title task and starts a new one.
  void launch(TitleRequest request);
  // Cancels the session's title task, if any, and forgets it.
  void abort(std::string_view session_id);
  // Forgets the session's task without cancelling it.
  void forget(std::string_view session_id);
  // Waits until the session's task, if any, has ended (written its title
  // or given up) or `bound` has passed; true when none runs any more. For
  // a process that ends after one turn: the title it was answered is kept.
  boost::asio::awaitable<bool> settled(std::string session_id, std::chrono::milliseconds bound);

 private:
  struct Task {
    async::AbortHandle handle;
    async::WatchReceiver<bool> done;  // true once ended; its sender goes with the task
  };
  boost::asio::any_io_executor executor_;
  std::shared_ptr<async::Timer> timer_;
  std::mutex mu_;
  // By session; a launch forgets the tasks that have finished.
  std::unordered_map<std::string, Task> tasks_;
};

// A fresh title on a client's request (forced): the log's last model
// selection, else `default_model`.
void launch_title_refresh(TitleTasks& tasks, std::shared_ptr<const routes::LlmRegistry> registry,
                          std::shared_ptr<persistence::SessionLogStore> log, EventSender events,
                          const protocol::ModelSelection& default_model,
                          bool retitle_every_prompt);

}  // namespace brelm::agent
