// The table of live sessions: creation and its race, lookups of unknown
// ids, the id-list watch, the compaction flag, the display queue, the
// stream buffer and the two-sweep idle eviction.
#include "actor/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "actor/session.h"
#include "actor/test_support.h"
#include "persistence/session_log.h"

namespace brelm::actor {

// GoogleTest finds this printer by argument-dependent lookup, so it has to stay in the namespace
// of LiveActorTasks and outside the unnamed one below. A failed comparison then shows both counts
// by name.
void PrintTo(const LiveActorTasks& t, std::ostream* os) {
  *os << "{loops " << t.loops << ", bridges " << t.bridges << "}";
}

namespace {

namespace asio = boost::asio;
namespace ev = protocol::event;
namespace op = protocol::op;
using protocol::status::Status;
using test::Call;
using test::Finish;
using test::Fixture;
using test::msg;
using test::Session;
using Texts = std::vector<std::string>;

// Even the default empty text gives the item one Text block, so its content list is never empty.
protocol::SessionQueuedItem item(std::string id, std::string text = "") {
  protocol::SessionQueuedItem q;
  q.item_id = std::move(id);
  q.content.push_back(protocol::content::ContentBlock{protocol::content::Text{std::move(text), {}}});
  return q;
}

// ---- creation ----------------------------------------------------------------------------

TEST(ActorCreation, ANewSessionStartsIdleAndEmptyWithTheLoggedModelSelection) {
  struct Case {
    const char* name;
    std::vector<protocol::ModelSelection> logged;
    std::optional<protocol::ModelSelection> want;
  };
  // Both selections are appended in order before the session exists. Creation reads the log
  // through derive::last_model_selection, so {a, b} must restore b, and a log without such a
  // record must leave the slot empty.
  const protocol::ModelSelection a{"r", "a", std::nullopt}, b{"r", "b", "high"};
  const Case cases[] = {{"none logged", {}, std::nullopt}, {"newest wins", {a, b}, b}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.run([](Fixture& f, const Case& c) -> asio::awaitable<void> {
      auto log = persistence::SessionLog::in_memory_with_id(base::Uuid::new_v4());
      for (const auto& sel : c.logged) {
        session_log::ModelSelection rec;
        rec.selection = sel;
        EXPECT_TRUE((co_await log->append(std::move(rec))).ok());
      }
      // The watch has to begin before the creation: lists are published only while somebody
      // watches, and has_changed() below is judged from this point.
      auto list = f.registry.watch_session_list();
      SessionMetadata meta;
      meta.cwd = "/work";
      meta.parent_session = "parent";
      Session s = co_await f.create(meta, log);
      EXPECT_EQ(f.registry.get_model_selection(s.id), c.want);
      EXPECT_EQ(s.h.model_selection.get(), c.want);
      EXPECT_EQ(s.h.status_rx.get(), Status::kIdle);
      EXPECT_EQ(f.registry.get_metadata(s.id), meta);
      EXPECT_EQ(f.registry.get_queue(s.id), std::vector<protocol::SessionQueuedItem>{});
      EXPECT_TRUE(s.h.inbox.is_empty());
      EXPECT_FALSE(f.registry.get_stream_snapshot(s.id)->active);
      EXPECT_EQ(f.registry.get_log(s.id), log);
      // The bridge task only sends into the broadcast, so a fresh session must not count a
      // receiver of its own.
      EXPECT_EQ(s.h.events.receiver_count(), 0u);
      EXPECT_TRUE(list.has_changed());
      EXPECT_EQ(list.get_and_update(), (Texts{s.id}));

      // The id is live: a second creation changes and publishes nothing.
      config::Config config;
      // The refusal comes from the contains() check at the top of session_create, before any
      // channel or task is made. Metadata and id list therefore have to be exactly as they were.
      auto again = co_await session_create(f.registry, std::move(config), s.id, SessionMetadata{},
                                           f.runner, log);
      EXPECT_FALSE(again.ok());
      // The error is read under an `if` because the ASSERT macros leave with a plain `return`,
      // which a coroutine may not contain.
      if (!again.ok()) {
        EXPECT_EQ(again.error().message(), "session already exists");
      }
      // get_and_update() above marked the list as seen, so a change here could only come from the
      // refused creation.
      EXPECT_FALSE(list.has_changed());
      EXPECT_EQ(f.registry.get_metadata(s.id), meta);
    }(f, c));
  }
}

// A loser may be turned away by the early contains() check or, having already started its loop and
// bridge, by insert_if_absent(). Both give the same error, so the test counts the winner and then
// waits for the surplus actors to end.
TEST(ActorCreation, ConcurrentCreationsOfOneIdLeaveOneSessionAndTheLosersEnd) {
  constexpr int kRacers = 8;
  Fixture f;
  f.run([](Fixture& f) -> asio::awaitable<void> {
    auto log = persistence::SessionLog::in_memory_with_id(base::Uuid::new_v4());
    const std::string id = "headless-" + base::Uuid::new_v4().to_string();
    auto ex = co_await asio::this_coro::executor;
    std::vector<async::JoinHandle<bool>> racers;
    for (int i = 0; i < kRacers; ++i) {
      // The lambda captures nothing and takes its values as parameters, which are copied into the
      // coroutine frame. Captures would live in the temporary closure, which is gone once the
      // spawning statement ends, while the coroutine may still run.
      racers.push_back(async::spawn(ex, [](Fixture& f, std::string id,
                                           SessionLogHandle log) -> asio::awaitable<bool> {
        config::Config config;
        auto r = co_await session_create(f.registry, std::move(config), id, SessionMetadata{},
                                         f.runner, std::move(log));
        co_return r.ok();  // the handles go: the winner stays live through its entry
      }(f, id, log)));
    }
    int won = 0;
    for (auto& r : racers) {
      auto ok = co_await r.join();
      // Two results are nested here: ok.ok() says that the task itself ended normally, *ok that
      // its creation succeeded. Only both together count as a win.
      won += ok.ok() && *ok;
    }
    EXPECT_EQ(won, 1);
    EXPECT_EQ(f.registry.list_ids(), (Texts{id}));
    // Each actor holds the runner while its loop lives: only the winner's
    // is left besides ours.
    std::function<bool()> losers_gone = [&] { return f.runner.use_count() == 2; };
    // Polling is needed because a loser's loop ends in its own task, some time after
    // session_create has returned: dropping the handles closes its operation channel, run()
    // breaks, and only then is the Actor with its runner pointer destroyed.
    EXPECT_TRUE(co_await test::eventually(std::move(losers_gone)));
    // Once removed (and no handle is left), the winner ends too.
    EXPECT_TRUE(f.registry.remove(id).has_value());
    std::function<bool()> all_gone = [&] { return f.runner.use_count() == 1; };
    EXPECT_TRUE(co_await test::eventually(std::move(all_gone)));
  });
}

TEST(ActorCreation, ASessionUnderANameIsFoundByItsLogWhichNoSecondIdMayTake) {
  Fixture f;
  f.run([](Fixture& f) -> asio::awaitable<void> {
    ActorRegistry& r = f.registry;
    auto log = persistence::SessionLog::in_memory_with_id(base::Uuid::new_v4());
    const std::string log_id = log->session_id().to_string();
    // The table key differs from the log's own id on purpose, so that lookups by key and by log id
    // can't be mistaken for each other.
    const std::string name = "headless-" + log_id;
    config::Config config;
    auto created = co_await session_create(r, std::move(config), name, SessionMetadata{}, f.runner, log);
    EXPECT_TRUE(created.ok());
    EXPECT_EQ(r.key_of_log(log_id), name);
    EXPECT_EQ(r.key_of_log(name), std::nullopt);
    EXPECT_FALSE(r.contains(log_id));

    // Two actors over one log would both write it: any other id is refused.
    const Texts others{log_id, "sdk-host-7"};
    for (const std::string& other : others) {
      config::Config again_config;
      auto again = co_await session_create(r, std::move(again_config), other, SessionMetadata{},
                                           f.runner, log);
      EXPECT_FALSE(again.ok()) << other;
      if (!again.ok()) {
        EXPECT_EQ(again.error().kind, ActorError::Kind::kAlreadyExists);
      }
      EXPECT_FALSE(r.contains(other));
    }
    EXPECT_EQ(r.key_of_log(log_id), name);

    // Once removed, the log is free for a session under another id.
    EXPECT_TRUE(r.remove(name).has_value());
    // `created` still holds the first session's handles at this point, so the answer must follow
    // the table entry alone and not whether somebody can still reach the old actor.
    EXPECT_EQ(r.key_of_log(log_id), std::nullopt);
    config::Config thaw_config;
    auto thawed = co_await session_create(r, std::move(thaw_config), log_id, SessionMetadata{},
                                          f.runner, log);
    EXPECT_TRUE(thawed.ok());
    // With the log's id as the key, both names coincide and the lookup returns its own argument.
    EXPECT_EQ(r.key_of_log(log_id), log_id);
  });
}

// ---- lookups -------------------------------------------------------------------------------

TEST(ActorRegistryLookups, UnknownIdsGiveNothingAndDropWhatTheyWereGiven) {
  // A bare registry is enough, since no call here gets as far as an actor: no runner, log or
  // executor is involved.
  ActorRegistry r;
  const std::string id = "nobody";
  EXPECT_FALSE(r.contains(id));
  EXPECT_FALSE(r.get_op(id));
  EXPECT_FALSE(r.get_status(id));
  EXPECT_FALSE(r.subscribe(id));
  EXPECT_EQ(r.get_log(id), nullptr);
  EXPECT_FALSE(r.get_metadata(id));
  EXPECT_FALSE(r.get_model_selection(id));
  EXPECT_FALSE(r.set_model_selection(id, protocol::ModelSelection{}));
  EXPECT_FALSE(r.update_session_config(id, protocol::SandboxMode::kReadOnly, std::nullopt,
                                       std::string("minimal"), true));
  EXPECT_FALSE(r.get_queue(id));
  EXPECT_FALSE(r.queue_push(id, item("x")));
  EXPECT_FALSE(r.get_stream_snapshot(id));
  EXPECT_FALSE(r.emit_event(id, Event{ev::TitleChanged{"t"}}));
  EXPECT_FALSE(r.emit_ordered(id, Event{ev::TitleChanged{"t"}}));
  EXPECT_FALSE(r.try_begin_compact(id));
  // There is no result to check for this call or for broadcast_all(). They only have to return,
  // and the empty id list at the end shows that none of the calls created an entry by the way.
  r.end_compact(id);
  EXPECT_FALSE(r.acquire_follower(id));
  EXPECT_FALSE(r.remove(id));
  r.broadcast_all(Event{ev::TitleChanged{"t"}});
  EXPECT_TRUE(r.list_ids().empty());
}

TEST(ActorRegistryLookups, StateOfALiveSessionThroughTheTable) {
  Fixture f;
  f.run([](Fixture& f) -> asio::awaitable<void> {
    Session s = co_await f.create();
    Session other = co_await f.create();
    ActorRegistry& r = f.registry;

    // Compaction flag: one owner at a time.
    EXPECT_TRUE(r.try_begin_compact(s.id));
    EXPECT_FALSE(r.try_begin_compact(s.id));
    r.end_compact(s.id);
    EXPECT_TRUE(r.try_begin_compact(s.id));
    r.end_compact(s.id);
    r.end_compact(s.id);  // harmless

    // Metadata: only the given values change.
    SessionMetadata before = *r.get_metadata(s.id);
    // The result tells whether the session was found, not whether anything changed: four empty
    // values still give true, while an unknown id gives false.
    EXPECT_TRUE(r.update_session_config(s.id, std::nullopt, std::nullopt, std::nullopt,
                                        std::nullopt));
    EXPECT_EQ(r.get_metadata(s.id), before);
    EXPECT_TRUE(r.update_session_config(s.id, protocol::SandboxMode::kReadOnly, std::nullopt,
                                        std::string("minimal"), true));
    SessionMetadata after = *r.get_metadata(s.id);
    EXPECT_EQ(after.sandbox_mode, protocol::SandboxMode::kReadOnly);
    EXPECT_EQ(after.approval_policy, before.approval_policy);
    EXPECT_EQ(after.agent_preset, "minimal");
    EXPECT_TRUE(after.plan_mode);

    // The display queue keeps order and deep copies.
    EXPECT_TRUE(r.queue_push(s.id, item("a", "first")));
    // queue_push() takes a repeated id as a further item, unlike push_new(), which refuses one it
    // has seen. So the queue holds two items, the second with its own text.
    EXPECT_TRUE(r.queue_push(s.id, item("a", "again")));
    auto q = *r.get_queue(s.id);
    EXPECT_EQ(q.size(), 2u);
    EXPECT_EQ(q.at(1).content, item("a", "again").content);

    // Events: without followers they vanish and still count as sent; with
    // one, a broadcast reaches every session once.
    EXPECT_TRUE(r.emit_event(s.id, Event{ev::TitleChanged{"nobody hears"}}));
    // Both subscriptions come after the first event, so the first thing read must be \"all\".
    // Reading \"nobody hears\" would mean that a new follower is handed old events.
    auto fs = *r.subscribe(s.id);
    auto fo = *r.subscribe(other.id);
    r.broadcast_all(Event{ev::TitleChanged{"all"}});
    EXPECT_TRUE(r.emit_ordered(s.id, Event{ev::TitleChanged{"ordered"}}));
    std::vector<async::BroadcastReceiver<Event>*> followers = {&fs, &fo};
    for (auto* rx : followers) {
      auto e = co_await rx->recv();
      EXPECT_TRUE(e.ok() && std::get<ev::TitleChanged>(e->value).title == "all");
    }
    auto e = co_await fs.recv();
    EXPECT_TRUE(e.ok() && std::get<ev::TitleChanged>(e->value).title == "ordered");
    // Only `s` was sent the ordered event, so the other follower must have nothing left after the
    // broadcast.
    EXPECT_TRUE(fo.try_recv().error().kind == async::RecvError::Kind::kEmpty);

    // The idle sweep's release: a session whose follower has an event
    // still to read keeps its ring; once it is read, the ring goes, and
    // the next event still reaches the follower.
    EXPECT_TRUE(r.emit_event(s.id, Event{ev::TitleChanged{"unread"}}));
    r.release_idle_buffers();
    EXPECT_GT(s.h.events.ring_slots(), 0u);
    e = co_await fs.recv();
    EXPECT_TRUE(e.ok() && std::get<ev::TitleChanged>(e->value).title == "unread");
    r.release_idle_buffers();
    EXPECT_EQ(s.h.events.ring_slots(), 0u);
    // `fo` has already read its only event, so nothing unread holds this ring back.
    EXPECT_EQ(other.h.events.ring_slots(), 0u);
    EXPECT_TRUE(r.emit_event(s.id, Event{ev::TitleChanged{"after"}}));
    e = co_await fs.recv();
    EXPECT_TRUE(e.ok() && std::get<ev::TitleChanged>(e->value).title == "after");

    // Removal: the metadata once, the list republished.
    auto list = r.watch_session_list();
    // The returned metadata has to include the earlier config update, hence the comparison with
    // `after` and not with `before`.
    EXPECT_EQ(r.remove(s.id), after);
    EXPECT_FALSE(r.remove(s.id));
    EXPECT_EQ(list.get_and_update(), (Texts{other.id}));
  });
}

TEST(ActorRegistryLookups, TheIdListIsPublishedOnlyWhileWatched) {
  Fixture f;
  f.run([](Fixture& f) -> asio::awaitable<void> {
    Session a = co_await f.create();  // published to nobody
    auto late = f.registry.watch_session_list();
    EXPECT_TRUE(late.get().empty());  // the last list published while watched
    // Each publication carries the whole list, not just the change, so this creation also brings
    // the id of `a`, which went unpublished before.
    Session b = co_await f.create();
    auto ids = late.get_and_update();
    // Both sides are sorted because the order of ids in the list is no part of what is checked.
    std::sort(ids.begin(), ids.end());
    Texts want{a.id, b.id};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ids, want);
  });
}

// ---- display queue and stream buffer -----------------------------------------------------

TEST(DisplayQueue, ClaimedIdsLeaveTheQueueWithEveryDuplicate) {
  DisplayQueue q;
  for (const char* id : {"a", "b", "a", "c", "d"}) q.push(item(id));
  // The claimed ids are a, c and a again, so of a, b, a, c, d only b and d stay: one claim takes
  // out both copies of a, and the second claim of it finds nothing. A message without an id
  // matches no item.
  remove_claimed_from_display_queue(q, {msg("no id"), msg("x", "a"), msg("y", "c"), msg("z", "a")});
  std::vector<std::string> left;
  for (const auto& i : q.items()) left.push_back(i.item_id);
  EXPECT_EQ(left, (Texts{"b", "d"}));
  remove_claimed_from_display_queue(q, {msg("no id")});
  EXPECT_EQ(q.items().size(), 2u);
}

TEST(DisplayQueue, TwinsOfOneIdPushOnceAndClaimedIdsStaySeen) {
  DisplayQueue q;
  std::atomic<int> pushed{0}, queued{0};
  std::vector<std::thread> twins;
  for (int i = 0; i < 16; ++i) {
    twins.emplace_back([&] {
      // The callback answers whether the message is already in the log. With \"no\" from all 16
      // threads, the check and the insertion must be one step: a gap between them would let two
      // twins both see an absent id and report kPushed.
      const auto outcome = q.push_new(item("p"), [] { return false; });
      if (outcome == DisplayQueue::PushOutcome::kPushed) ++pushed;
      if (outcome == DisplayQueue::PushOutcome::kQueued) ++queued;
    });
  }
  for (auto& t : twins) t.join();
  EXPECT_EQ(pushed.load(), 1);
  EXPECT_EQ(queued.load(), 15);
  EXPECT_EQ(q.items().size(), 1u);
  // Taken by a turn, before its message reaches the log: still seen.
  remove_claimed_from_display_queue(q, {msg("x", "p")});
  // Claiming empties the queue but must not forget the id. Otherwise a resend arriving between the
  // claim and the log record would run the same prompt twice.
  EXPECT_EQ(q.push_new(item("p"), [] { return false; }), DisplayQueue::PushOutcome::kSeen);
  // In the log already.
  EXPECT_EQ(q.push_new(item("r"), [] { return true; }), DisplayQueue::PushOutcome::kSeen);
  EXPECT_EQ(q.push_new(item("s"), [] { return false; }), DisplayQueue::PushOutcome::kPushed);
  q.remove("s");
  // Nothing is left because p was claimed, r was refused without being queued, and s has just been
  // removed by id.
  EXPECT_TRUE(q.items().empty());
}

TEST(AssistantStreamBuffer, FollowsTheStreamingStepOnly) {
  using E = Event;
  struct Case {
    const char* name;
    std::vector<E> events;  // broadcast positions 0, 1, ...
    StreamSnapshot want;    // `through` is the number of events
  };
  // first_token_next is the position after the FirstTokenReceived event: in the case with
  // StepStarted at 0 and the token at 1 it is 2. The `through` field stays 0 here, as the loop
  // below fills it in.
  auto active = [](std::string text, std::string reasoning, uint64_t turn, uint64_t step,
                   std::optional<int64_t> first_token_at = std::nullopt, uint64_t first_token_next = 0) {
    return StreamSnapshot{std::move(text), std::move(reasoning), turn, step, first_token_at,
                          first_token_next, 0, true};
  };
  const Case cases[] = {
      {"delta before any step", {E{ev::TextDelta{"x"}}}, {}},
      {"a step's text and reasoning",
       {E{ev::TurnStarted{3}}, E{ev::StepStarted{3, 2}}, E{ev::TextDelta{"he"}},
        E{ev::ReasoningDelta{"hm"}}, E{ev::UsageReported{}}, E{ev::TextDelta{"llo"}}},
       active("hello", "hm", 3, 2)},
      {"the step's first token",
       {E{ev::StepStarted{3, 2}}, E{ev::FirstTokenReceived{3, 2, 77}}, E{ev::TextDelta{"a"}}},
       active("a", "", 3, 2, 77, 2)},
      {"another step's first token passes",
       {E{ev::StepStarted{3, 2}}, E{ev::FirstTokenReceived{3, 1, 77}}}, active("", "", 3, 2)},
      {"a new step starts over",
       {E{ev::StepStarted{1, 1}}, E{ev::FirstTokenReceived{1, 1, 5}}, E{ev::TextDelta{"old"}},
        E{ev::StepStarted{1, 2}}, E{ev::TextDelta{"new"}}},
       active("new", "", 1, 2)},
      {"step end closes", {E{ev::StepStarted{1, 1}}, E{ev::TextDelta{"x"}}, E{ev::StepEnded{1, 1}}}, {}},
      {"assistant message closes",
       {E{ev::StepStarted{1, 1}}, E{ev::TextDelta{"x"}}, E{ev::AssistantMessage{}}}, {}},
      {"turn end closes", {E{ev::StepStarted{1, 1}}, E{ev::TurnEnded{}}}, {}},
      {"failure closes", {E{ev::StepStarted{1, 1}}, E{ev::StepFailed{"c", "m"}}}, {}},
      {"late delta after close", {E{ev::StepStarted{1, 1}}, E{ev::StepEnded{1, 1}}, E{ev::TextDelta{"x"}}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A capacity of 64 is far above the longest case, so no event is pushed out before the
    // follower reads it below.
    auto [out, follower] = async::broadcast_channel<Event>(64);
    AssistantStreamBuffer buf;
    AssistantStreamBuffer reader = buf;  // copies share the buffer
    for (const E& e : c.events) buf.publish(e, out);
    StreamSnapshot want = c.want;
    // Ignored events count as well: the delta before any step leaves the snapshot inactive and
    // empty, yet `through` must be 1. Otherwise a follower joining there would get that event
    // again.
    want.through = c.events.size();
    EXPECT_EQ(reader.snapshot(), want);
    // Every event went on to the follower, in order.
    for (size_t i = 0; i < c.events.size(); ++i) {
      auto got = follower.try_recv();
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(follower.position(), i + 1);
      EXPECT_EQ(got->value.index(), c.events[i].value.index());
    }
  }
  // Nobody follows: the events go nowhere, and a follower who comes later
  // starts at the snapshot's position.
  auto [out, first] = async::broadcast_channel<Event>(64);
  { auto gone = std::move(first); }
  AssistantStreamBuffer buf;
  buf.publish(E{ev::StepStarted{1, 1}}, out);
  buf.publish(E{ev::TextDelta{"x"}}, out);
  // Somebody who takes the snapshot and then subscribes must neither miss nor repeat an event,
  // which holds only if the buffer counts positions the same way as the channel, even with no
  // receiver.
  EXPECT_EQ(buf.snapshot().through, out.subscribe().position());
  EXPECT_EQ(buf.snapshot().text, "x");
}

// ---- idle eviction -------------------------------------------------------------------------

constexpr std::chrono::seconds kIdle{60};

// Each hold is first shown to block eviction for a full idle time and is then undone. After that
// the session must need a fresh idle time, so the time spent held may not count.
TEST(ActorEviction, AnIdleSessionGoesAtTheFirstSweepAfterItsIdleTime) {
  enum class Hold { kNothing, kFollower, kCompacting, kRunning, kNextStep, kQueuedGroup, kKept, kRunningChild };
  struct Case {
    const char* name;
    Hold hold;
  };
  const Case cases[] = {
      {"idle", Hold::kNothing},          {"followed", Hold::kFollower},
      {"compacting", Hold::kCompacting}, {"running", Hold::kRunning},
      {"steering waits", Hold::kNextStep}, {"prompt queued", Hold::kQueuedGroup},
      {"kept by the caller", Hold::kKept}, {"child running", Hold::kRunningChild},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.run([](Fixture& f, const Case& c) -> asio::awaitable<void> {
      ActorRegistry& r = f.registry;
      Session s = co_await f.create();
      std::optional<FollowerGuard> follower;
      std::optional<Call> turn;
      switch (c.hold) {
        case Hold::kFollower: follower = r.acquire_follower(s.id); break;
        case Hold::kCompacting: r.try_begin_compact(s.id); break;
        // Pushing straight into the inbox sends the loop no operation, so no turn starts. The
        // session stays idle with input waiting, which is the state to test; a Steer operation
        // would be dropped or start a turn. The queued group below works the same way.
        case Hold::kNextStep: s.h.inbox.push_next_step(msg("s")); break;
        case Hold::kQueuedGroup: s.h.inbox.push_next_turn_group({msg("g")}); break;
        case Hold::kRunning: {
          co_await test::prompt(s, "work");
          turn = co_await f.next_call();
          break;
        }
        case Hold::kRunningChild: {
          // Here `s` itself stays idle all along; only the child's parent_session ties it to the
          // running turn.
          SessionMetadata child_meta;
          child_meta.parent_session = s.id;
          Session child = co_await f.create(child_meta);
          co_await test::prompt(child, "work");
          turn = co_await f.next_call();
          break;
        }
        default: break;
      }
      auto keep = [&](std::string_view id) { return c.hold == Hold::kKept && id == s.id; };
      auto list = r.watch_session_list();
      auto sweep = [&] { return r.evict_idle_where(kIdle, keep); };

      EXPECT_TRUE(sweep().empty());  // the clock starts (when idle)
      // The steps add up to exactly the limit: 59 s after the first sweep nothing may go, at 60 s
      // the idle session must, so the limit itself counts as long enough.
      f.timer->advance(kIdle - std::chrono::seconds(1));
      EXPECT_TRUE(sweep().empty());
      EXPECT_FALSE(list.has_changed());
      f.timer->advance(std::chrono::seconds(1));
      auto removed = sweep();
      const bool held = c.hold != Hold::kNothing;
      EXPECT_EQ(r.contains(s.id), held);
      if (!held) {
        EXPECT_EQ(removed.size(), 1u);
        EXPECT_TRUE(list.has_changed());
        co_return;
      }
      EXPECT_TRUE(std::none_of(removed.begin(), removed.end(),
                               [](const SessionMetadata& m) { return !m.parent_session; }));

      // Let go: the next sweep starts the clock, one an idle time later
      // removes it.
      follower.reset();
      r.end_compact(s.id);
      s.h.inbox.take_next_steps();
      s.h.inbox.claim_next_turn();
      if (turn) {
        (void)turn->release.send(Finish::kComplete);
        // Looking at `s` alone would pass at once in the child case, where it was never running.
        // The next sweep could then still meet the running child and not start the clock.
        std::function<bool()> idle = [&] {
          auto st = r.get_status(s.id);
          return st && st->get() == Status::kIdle &&
                 std::ranges::all_of(r.list_ids(), [&](const std::string& id) {
                   return r.get_status(id)->get() != Status::kRunning;
                 });
        };
        EXPECT_TRUE(co_await test::eventually(std::move(idle)));
      }
      if (c.hold == Hold::kKept) co_return;  // kept every time
      EXPECT_TRUE(sweep().empty());
      EXPECT_TRUE(r.contains(s.id));
      f.timer->advance(kIdle);
      // The result isn't compared, because in the child case the child has been idle just as long
      // and may go in the same sweep.
      sweep();
      EXPECT_FALSE(r.contains(s.id));
    }(f, c));
  }
}

// The child names its parent by log id while the table knows that parent by another key, so the
// sweep has to match running children against both.
TEST(ActorEviction, AChildRunningUnderTheLogIdKeepsAParentRegisteredUnderAName) {
  Fixture f;
  f.run([](Fixture& f) -> asio::awaitable<void> {
    ActorRegistry& r = f.registry;
    auto log = persistence::SessionLog::in_memory_with_id(base::Uuid::new_v4());
    const std::string name = "headless-parent";
    config::Config config;
    auto created = co_await session_create(r, std::move(config), name, SessionMetadata{}, f.runner, log);
    EXPECT_TRUE(created.ok());
    SessionMetadata child_meta;
    child_meta.parent_session = log->session_id().to_string();  // what tools know it by
    Session child = co_await f.create(child_meta);
    co_await test::prompt(child, "work");
    Call turn = co_await f.next_call();

    auto sweep = [&] { return r.evict_idle_where(kIdle, nullptr); };
    sweep();
    f.timer->advance(kIdle);
    sweep();
    EXPECT_TRUE(r.contains(name));

    (void)turn.release.send(Finish::kComplete);
    // The child's status must be idle before the next sweep, or that sweep would still find the
    // parent held and leave its clock stopped.
    EXPECT_TRUE(co_await test::status_becomes(child, Status::kIdle));
    sweep();  // the parent's clock starts only now
    f.timer->advance(kIdle);
    sweep();
    // `created` and `log` are still in scope, so handles and log references held outside the table
    // must not keep a session from being evicted.
    EXPECT_FALSE(r.contains(name));
    EXPECT_EQ(r.key_of_log(log->session_id().to_string()), std::nullopt);
  });
}

// The guard is taken and dropped between two sweeps, so no sweep ever sees a follower. The
// registry therefore has to note the visit itself; judging by the current follower count, the
// sweep at 10 s would evict.
TEST(ActorEviction, ANewFollowerResetsTheClock) {
  Fixture f;
  f.run([](Fixture& f) -> asio::awaitable<void> {
    Session s = co_await f.create();
    auto sweep = [&] { return f.registry.evict_idle_where(std::chrono::seconds(10), nullptr); };
    sweep();
    f.timer->advance(std::chrono::seconds(10));
    { auto guard = f.registry.acquire_follower(s.id); }  // came and went
    EXPECT_TRUE(sweep().empty());                          // the clock starts again
    f.timer->advance(std::chrono::seconds(10));
    EXPECT_EQ(sweep().size(), 1u);
  });
}

// An evicted session frees everything it held: its loop with the actor
// state, its bridge and its log, for each of many sessions, some of which
// ran a turn.
TEST(ActorEviction, EvictedSessionsFreeTheirTasksAndLogs) {
  static constexpr size_t kSessions = 1000;
  static constexpr size_t kTurnEvery = 100;
  Fixture f;
  f.run([](Fixture& f) -> asio::awaitable<void> {
    // The counters are shared by the whole process, so later values are compared with this
    // baseline and not with zero.
    const LiveActorTasks before = live_actor_tasks();
    // Weak pointers let the test see when a log is freed without keeping it alive.
    std::vector<std::weak_ptr<persistence::SessionLogStore>> logs;
    for (size_t i = 0; i < kSessions; ++i) {
      // `s` goes at the end of each pass, which leaves the table entry as the holder of the
      // handles. Keeping the sessions in a list would keep their loops from ending.
      Session s = co_await f.create();
      logs.push_back(s.log);
      // Turns run for i = 0, 100, ..., 900, ten in all, so the check also covers sessions whose
      // state was used.
      if (i % kTurnEvery != 0) continue;
      co_await test::prompt(s, "work");
      Call call = co_await f.next_call();
      (void)call.release.send(Finish::kComplete);
      // Waiting for idle matters for the sweeps below: a session still running would not start its
      // clock and the count of evicted ones would fall short.
      const bool idle = co_await test::status_becomes(s, Status::kIdle);
      EXPECT_TRUE(idle);
    }
    EXPECT_EQ(live_actor_tasks(),
              (LiveActorTasks{before.loops + kSessions, before.bridges + kSessions}));

    EXPECT_TRUE(f.registry.evict_idle_where(kIdle, nullptr).empty());
    f.timer->advance(kIdle);
    EXPECT_EQ(f.registry.evict_idle_where(kIdle, nullptr).size(), kSessions);
    auto live_logs = [&] {
      return std::ranges::count_if(logs, [](const auto& log) { return !log.expired(); });
    };
    // Eviction frees things in a chain, so this has to be polled: the dropped entry closes the
    // operation channel, the loop ends and destroys its Actor, and with that the last sender of
    // ordered events goes, which lets the bridge finish.
    std::function<bool()> freed = [&] {
      return live_actor_tasks() == before && live_logs() == 0;
    };
    const bool all_freed = co_await test::eventually(std::move(freed));
    EXPECT_TRUE(all_freed);
    // Repeating the two conditions makes a failure print the actual counts, where the polled
    // result would only say false.
    EXPECT_EQ(live_actor_tasks(), before);
    EXPECT_EQ(live_logs(), 0);
  });
}

}  // namespace
}  // namespace brelm::actor
