/*
 * Decides when a session gets a title, builds the model request for it, cleans the answer and runs
 * the work in a background task tracked per session. A turn asks title_due and fallback_title_text
 * first; launch then starts generate_session_title, which waits for the turn's answer, records a
 * fallback, calls the model, then appends and announces the result. The log is the shared state:
 * the source of its current title decides whether an unforced one may replace it, and is read
 * again after the model call. The task table is guarded by mu_, which is released before waiting
 * or cancelling.
 */
#include "agent/titles.h"

#include <algorithm>
#include <cctype>

#include "agent/log_visitors.h"
#include "async/timer.h"
#include "base/utf8.h"
#include "derive/projections.h"
#include "derive/record_index.h"
#include "json/value.h"
#include "llm/request.h"
#include "log/log.h"
#include "persistence/session_log.h"
#include "protocol/naming.h"
#include "protocol/session.h"
#include "routes/stream_call.h"

namespace brelm::agent {

namespace {

constexpr std::string_view kTarget = "agent_loop";
using session_log::RenameSource;

// Whether the title found in the log stops an unforced title.
bool keeps_title(std::optional<RenameSource> source, bool all_messages) {
  if (source == RenameSource::kUser) return true;
  // A provider title stops only a title made from the first message; with all_messages it is
  // replaced. A fallback title, or none, stops nothing.
  return !all_messages && source == RenameSource::kProvider;
}

// Takes `open` and `close` off `text` when they wrap it.
bool unwrap(std::string_view& text, std::string_view open, std::string_view close) {
  // The size test keeps one character from serving as both ends: a lone quote stays, while a pair
  // of quotes with nothing between becomes empty text.
  if (text.size() < open.size() + close.size() || !text.starts_with(open) || !text.ends_with(close)) {
    return false;
  }
  text = base::trim_white_space(text.substr(open.size(), text.size() - open.size() - close.size()));
  return true;
}

// Every occurrence of `marker` removed.
std::string without(std::string text, std::string_view marker) {
  // The search resumes at the same position because the erase moved the following text there.
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at)) {
    text.erase(at, marker.size());
  }
  return text;
}

// [label](target) as its label.
std::string without_links(std::string text) {
  for (size_t open = text.find('['); open != std::string::npos; open = text.find('[', open + 1)) {
    const size_t close = text.find("](", open);
    if (close == std::string::npos) break;
    const size_t end = text.find(')', close);
    if (end == std::string::npos) break;
    // "[Fix](x) bug" has open 0, close 4 and end 7, which leaves "Fix bug". The search then goes
    // on one past the old bracket, inside the label.
    text = text.substr(0, open) + text.substr(open + 1, close - open - 1) + text.substr(end + 1);
  }
  return text;
}

// Only `text` is lowercased, so `label` must be passed in lower case to match.
bool starts_with_label(std::string_view text, std::string_view label) {
  if (text.size() < label.size()) return false;
  for (size_t i = 0; i < label.size(); ++i) {
    // The cast matters for UTF-8 text: std::tolower is undefined for a negative char other than
    // EOF.
    if (std::tolower(static_cast<unsigned char>(text[i])) != label[i]) return false;
  }
  return true;
}

}  // namespace

std::string clean_title_answer(std::string_view answer) {
  std::string_view text = base::trim_white_space(answer);
  // Taken off before the line is chosen, so that "Title:" alone on the first line does not become
  // the title.
  if (starts_with_label(text, "title:")) text = base::trim_white_space(text.substr(6));
  // The first line with text: what follows is an explanation.
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = base::trim_white_space(text.substr(0, end));
    if (!line.empty() || end == std::string_view::npos) {
      text = line;
      break;
    }
    text = text.substr(end + 1);
  }
  // `line` owns the characters that `text` views from here on, so it must live until the final
  // copy.
  const std::string line = without_links(without(without(std::string(text), "**"), "`"));
  text = base::trim_white_space(line);
  // Block markers (a heading, a list item, a quote) and a label, in any order.
  for (bool again = true; again;) {
    again = false;
    for (std::string_view marker : {"#", ">", "- ", "* ", "+ ", "title:"}) {
      if (!starts_with_label(text, marker)) continue;
      // A run of '#' goes at once, with or without a space after it: "## Fix" gives 2 and leaves
      // "Fix". Text made only of '#' gives npos and becomes empty.
      const size_t after = marker == "#" ? text.find_first_not_of('#') : marker.size();
      text = after == std::string_view::npos ? std::string_view() : base::trim_white_space(text.substr(after));
      again = true;
    }
  }
  // Emphasis and quotes around the whole title, however many.
  static constexpr std::pair<std::string_view, std::string_view> kWraps[] = {
      {"__", "__"}, {"*", "*"}, {"_", "_"}, {"\"", "\""}, {"'", "'"}, {"\u201c", "\u201d"},
      {"\u2018", "\u2019"}, {"\u00ab", "\u00bb"}, {"\u201e", "\u201c"}, {"\u300c", "\u300d"},
      {"\u300e", "\u300f"}, {"\u201c", "\u201c"}, {"\u201d", "\u201d"}};
  for (bool again = true; again;) {
    again = false;
    // unwrap stands left of || so that it runs for each pair even after an earlier one matched.
    // Another pass follows any match, since removing one pair may expose another; the text shrinks
    // each time, so the loop ends.
    for (const auto& [open, close] : kWraps) again = unwrap(text, open, close) || again;
  }
  // A double quote left on one side (an answer cut short).
  for (std::string_view quote : {"\"", "\u201c", "\u201d"}) {
    if (text.starts_with(quote)) text = base::trim_white_space(text.substr(quote.size()));
    if (text.ends_with(quote)) text = base::trim_white_space(text.substr(0, text.size() - quote.size()));
  }
  return std::string(text);
}

std::vector<std::string> collect_human_texts(const protocol::MessageList& conversation,
                                             const std::vector<base::Uuid>& left_out) {
  std::vector<std::string> out;
  for (const protocol::Message& m : conversation) {
    if (std::find(left_out.begin(), left_out.end(), m.id) != left_out.end()) continue;
    if (auto text = human_text(m)) out.push_back(std::move(*text));
  }
  return out;
}

// The first message with both an rpc id and human text decides the result; later prompts are not
// tried.
std::optional<std::string> fallback_title_text(const std::vector<protocol::Message>& turn_messages) {
  for (size_t i = 0; i < turn_messages.size(); ++i) {
    const protocol::Message& m = turn_messages[i];
    if (!m.rpc_id) continue;
    std::optional<std::string> text = human_text(m);
    if (!text) continue;
    std::string_view rest = *text;
    if (i + 1 < turn_messages.size() && turn_messages[i + 1].source) {
      const auto* skill = std::get_if<protocol::source::Skill>(&turn_messages[i + 1].source->value);
      // "/review check auth" followed by the message of the skill "review" leaves "check auth".
      if (skill && rest.starts_with('/') && rest.substr(1).starts_with(skill->name)) {
        rest = base::trim_white_space(rest.substr(1 + skill->name.size()));
      }
    }
    // A bare "/review" leaves nothing, so there is no fallback title.
    if (rest.empty()) return std::nullopt;
    return std::string(rest);
  }
  return std::nullopt;
}

// Callers must test has_value() and not the flag: a contained false still launches a title, made
// from the first message alone.
std::optional<bool> title_due(const derive::IndexedRecords& records,
                              const std::optional<std::string>& parent_session,
                              const std::vector<protocol::Message>& turn_messages,
                              bool retitle_every_prompt) {
  if (parent_session) return std::nullopt;  // subagents get no titles
  if (title_source(records) == RenameSource::kUser) return std::nullopt;
  bool human = false;
  for (const auto& m : turn_messages) human = human || is_human_with_text(m);
  if (!human) return std::nullopt;
  if (retitle_every_prompt) return true;
  // Without retitling, only the first human text titles a session, which is why `records` must be
  // read before the turn's own messages are appended.
  if (has_earlier_human_text(records)) return std::nullopt;
  return false;
}

std::optional<llm::LlmRequest> title_llm_request(const protocol::ModelSelection& selection,
                                                 const std::vector<std::string>& texts,
                                                 bool all_messages) {
  if (texts.empty()) return std::nullopt;
  json::Array chosen;
  const std::string_view first = base::truncate_utf8(texts.front(), kTitleInputBudget);
  chosen.push_back(json::Value(json::Object{{"text", json::Value(std::string(first))}}));
  if (all_messages) {
    size_t total = first.size();
    for (size_t i = 1; i < texts.size(); ++i) {
      // Stops at the first text that does not fit instead of skipping it, so the model sees an
      // unbroken run from the start. With sizes 3000, 4000, 2000 and 500 the first two make 7000,
      // the third would make 9000, and the 500 is left out too.
      if (total + texts[i].size() > kTitleInputBudget) break;
      total += texts[i].size();
      chosen.push_back(json::Value(json::Object{{"text", json::Value(texts[i])}}));
    }
  }
  llm::LlmRequest request;
  request.route = selection.provider;
  request.model = selection.model;
  // Dumping the texts as JSON escapes their quotes and newlines, so the borders between messages
  // stay clear.
  request.messages = {
      protocol::Message::create(protocol::Role::kSystem,
                                {protocol::message::ContentBlock::text(std::string(kTitleInstruction))}),
      protocol::Message::create(
          protocol::Role::kUser,
          {protocol::message::ContentBlock::text(
              "Generate the session title from this JSON array of human messages:\n" +
              json::Value(std::move(chosen)).dump())}),
  };
  request.max_tokens = kTitleMaxTokens;
  return request;
}

boost::asio::awaitable<void> generate_session_title(TitleRequest request) {
  // `request` is held by value in the coroutine frame and owns the log, so this reference stays
  // valid across the awaits.
  persistence::SessionLogStore& log = *request.log;
  if (request.answered) {
    const std::optional<bool> answered = co_await request.answered->recv();
    if (!answered.value_or(true)) {
      BRELM_DEBUG(kTarget, "the turn failed before the model answered — no session title from its prompt");
      co_return;
    }
  }
  // A title from any source, not just the user's, prevents the fallback.
  if (request.fallback && !read_log(log, title_source)) {
    std::string title = protocol::title::fallback_session_title(*request.fallback);
    session_log::LogEntryType rename = session_log::SessionRename{title, RenameSource::kFallback};
    auto appended = co_await log.append(std::move(rename));
    (void)appended;  // the clients hear of the title all the same
    (void)request.events.send(protocol::event::Event{protocol::event::TitleChanged{std::move(title)}});
  }
  // A turn may want the fallback only, in which case no model call is made.
  if (!request.generate) co_return;
  // Checked before the call to spare a request whose answer would be dropped. The fallback just
  // recorded does not stop it.
  if (!request.forced && keeps_title(read_log(log, title_source), request.all_messages)) {
    co_return;
  }
  const std::vector<base::Uuid> unanswered = read_log(log, unanswered_prompt_ids);
  const std::vector<std::string> texts = collect_human_texts(log.derive_messages(), unanswered);
  auto call = title_llm_request(request.selection, texts, request.all_messages);
  if (!call) co_return;

  std::string raw;
  // Both callbacks hold `raw` by reference; it lives in this frame, which stays suspended until
  // the call has finished.
  llm::ChunkSink collect = [&raw](llm::StreamChunk chunk) {
    if (const auto* text = chunk.get_if<llm::StreamChunk::Text>()) raw += text->text;
  };
  llm::RetryObserver restarted = [&raw](const llm::LlmRetrySignal& signal) {
    // A restarted stream sends its answer from the beginning. Without the clear, "Fix lo" and then
    // "Fix login" would join into "Fix loFix login".
    if (const auto* n = std::get_if<llm::RetryNotice>(&signal); n != nullptr && n->restarts_stream) raw.clear();
  };
  auto streamed = co_await routes::llm_stream_call(*request.registry, std::move(*call),
                                                   std::move(collect), std::move(restarted));
  if (!streamed) {
    // A title is cosmetic: the session keeps its fallback title, and a
    // provider that fails here fails the turn too, which says so.
    BRELM_DEBUG(kTarget, "session title LLM call failed: " + streamed.error().message);
    co_return;
  }
  std::string title = protocol::title::normalize_session_title(clean_title_answer(raw));
  if (title.empty()) {
    BRELM_WARN(kTarget,
               "session title LLM produced no usable title text (empty or control chars only) "
               "\u2014 keeping the previous title",
               {{"raw_len", raw.size()}});
    co_return;
  }
  // The earlier check is out of date by now: a title may have been set while the model was
  // answering.
  if (!request.forced && keeps_title(read_log(log, title_source), request.all_messages)) {
    BRELM_DEBUG(kTarget,
                "session title changed while the LLM title call was in flight \u2014 keeping it");
    co_return;
  }
  session_log::LogEntryType rename = session_log::SessionRename{title, RenameSource::kProvider};
  auto appended = co_await log.append(std::move(rename));
  (void)appended;  // the clients hear of the title all the same
  (void)request.events.send(protocol::event::Event{protocol::event::TitleChanged{std::move(title)}});
}

namespace {
// The title task, telling `done` of its end (its sender dropped, unsent,
// when the task is cancelled).
boost::asio::awaitable<void> title_task(TitleRequest request, async::WatchSender<bool> done) {
  co_await generate_session_title(std::move(request));
  // Signals that the task ended, not that a title was written; the early returns arrive here too.
  done.send_replace(true);
}
}  // namespace

void TitleTasks::launch(TitleRequest request) {
  // Taken now because `request` is moved into the task below.
  const std::string session = request.log->session_id().to_string();
  // abort locks mu_ itself, so it has to run before the lock below; std::mutex is not recursive.
  abort(session);
  auto [done_tx, done_rx] = async::watch_channel<bool>(false);
  async::JoinHandle<void> task = async::spawn(executor_, title_task(std::move(request), std::move(done_tx)));
  std::lock_guard lock(mu_);
  // A finished task's handle would keep its state for as long as its
  // session lives on without a new title.
  std::erase_if(tasks_, [](const auto& entry) { return entry.second.handle.is_finished(); });
  tasks_.insert_or_assign(session, Task{task.abort_handle(), std::move(done_rx)});
  // Dropping the join handle detaches the task: nobody awaits a title.
}

boost::asio::awaitable<bool> TitleTasks::settled(std::string session_id, std::chrono::milliseconds bound) {
  std::optional<async::WatchReceiver<bool>> done;
  {
    // The block ends the lock before the first co_await: the coroutine may resume on another
    // thread, and a mutex must be unlocked by the thread that locked it.
    std::lock_guard lock(mu_);
    auto it = tasks_.find(session_id);
    if (it == tasks_.end() || it->second.handle.is_finished()) co_return true;
    // Copies the receiver, so the wait outlives the table entry if launch, abort or forget removes
    // it.
    done.emplace(it->second.done);
  }
  // Fixed once, so that repeated wakeups do not extend the bound.
  const base::SteadyTime deadline = timer_->now() + bound;
  while (!done->get()) {
    auto changed = co_await async::with_deadline(*timer_, deadline, done->changed());
    if (!changed) co_return false;  // the bound passed
    if (!*changed) break;           // the task went (cancelled)
  }
  co_return true;
}

void TitleTasks::abort(std::string_view session_id) {
  std::optional<async::AbortHandle> running;
  {
    std::lock_guard lock(mu_);
    auto it = tasks_.find(std::string(session_id));
    if (it == tasks_.end()) return;
    // The handle is moved out and the entry erased under the lock, but the cancellation runs after
    // it is released, so nothing it triggers runs while mu_ is held.
    running = std::move(it->second.handle);
    tasks_.erase(it);
  }
  running->abort();
}

void TitleTasks::forget(std::string_view session_id) {
  std::lock_guard lock(mu_);
  // The task runs on, but abort can no longer reach it and settled reports true at once.
  tasks_.erase(std::string(session_id));
}

void launch_title_refresh(TitleTasks& tasks, std::shared_ptr<const routes::LlmRegistry> registry,
                          std::shared_ptr<persistence::SessionLogStore> log, EventSender events,
                          const protocol::ModelSelection& default_model,
                          bool retitle_every_prompt) {
  // Must come before `log` is moved into the request.
  auto selection = read_log(*log, derive::last_model_selection).value_or(default_model);
  // The last flag is `forced`, which skips both keeps_title checks, so even a user's title is
  // replaced. The remaining fields keep their defaults: no fallback, and no turn to wait for.
  tasks.launch(TitleRequest{std::move(selection), std::move(registry), std::move(log),
                            std::move(events), retitle_every_prompt, true});
}

}  // namespace brelm::agent
