/*
 * Runs the terminal UI as one message loop. A detached thread turns terminal bytes and window-size
 * signals into messages, and the tasks started around the EffectRunner share the same unbounded
 * channel. The loop takes one message at a time, reduces it into the state, runs the resulting
 * effect and redraws if the state is dirty. Rendering happens in the loop, but the bytes are
 * written on the blocking pool, with at most one write in flight.
 */
#include "tui/loop.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "async/task.h"
#include "term/input_decoder.h"
#include "log/log.h"
#include "term/tty.h"
#include "tui/effects.h"
#include "tui/keys.h"
#include "tui/reducer.h"
#include "tui/state.h"
#include "tui/terminal/guard.h"
#include "tui/terminal/stdout_terminal.h"
#include "tui/ui/draw.h"

namespace brelm::tui {
namespace {

namespace asio = boost::asio;
using tui_client::ClientError;

// The window-size signal's self-pipe: the handler writes a byte, the input
// thread reads it. Made once per process; both ends non-blocking.
int g_winch_pipe[2] = {-1, -1};

// Runs in signal context, so it only calls write, and it restores errno for the code it
// interrupted. When the pipe is full the byte is dropped, which loses nothing: unread bytes
// already wake the reader.
void on_winch(int) {
  const int saved = errno;
  const char byte = 1;
  (void)::write(g_winch_pipe[1], &byte, 1);
  errno = saved;
}

// The handler is installed only once the pipe exists, so it never writes to -1. If the pipe cannot
// be made, -1 comes back and the input thread runs without resize events.
int winch_read_end() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(g_winch_pipe, O_NONBLOCK | O_CLOEXEC) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = on_winch;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGWINCH, &sa, nullptr);
  });
  return g_winch_pipe[0];
}

// False means the receiver is gone. The events are then left partly moved from, so the caller must
// stop instead of sending them again.
bool send_events(AppSender& tx, std::vector<term::Event>& events) {
  for (term::Event& event : events) {
    auto sent = tx.send(AppMsg{AppMsg::Terminal{std::move(event)}});
    if (!sent) return false;
  }
  events.clear();
  return true;
}

ClientError caused(std::string text, const base::Error& cause) {
  return ClientError(std::move(text), cause.message);
}

}  // namespace

void read_terminal_input(int fd, int size_fd, AppSender tx) {
  constexpr int kPollMs = 100;
  constexpr int kEscapeMs = 25;
  const int winch = winch_read_end();
  term::InputDecoder decoder;
  std::vector<term::Event> events;
  char buf[4096];
  for (;;) {
    // Together with the poll timeout this bounds how long the detached thread outlives the loop:
    // about 100 ms when no input comes.
    if (tx.is_closed()) return;
    pollfd fds[2] = {{fd, POLLIN, 0}, {winch, POLLIN, 0}};
    const nfds_t count = winch >= 0 ? 2 : 1;
    // While the decoder holds an unfinished sequence the wait drops to 25 ms; if nothing more
    // arrives, flush settles what the held bytes mean.
    const int ready = ::poll(fds, count, decoder.pending() ? kEscapeMs : kPollMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) {
      if (decoder.pending()) {
        decoder.flush(events);
        if (!send_events(tx, events)) return;
      }
      continue;
    }
    if (count == 2 && (fds[1].revents & POLLIN) != 0) {
      // Several signals collapse into one Resize, since the size is queried after the pipe is
      // drained. The read end is non-blocking, so the loop ends when it is empty.
      while (::read(winch, buf, sizeof buf) > 0) {
      }
      if (auto size = term::terminal_size(size_fd)) {
        auto sent = tx.send(AppMsg{AppMsg::Terminal{term::Resize{size->columns, size->rows}}});
        if (!sent) return;
      }
    }
    if ((fds[0].revents & POLLIN) != 0) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // A closed terminal reads 0 bytes (or EIO) at once, forever.
      if (n <= 0) break;
      decoder.feed(std::string_view(buf, static_cast<std::size_t>(n)), events);
      if (!send_events(tx, events)) return;
      // With POLLIN and POLLHUP both set, input is read first; a hangup ends the loop only once no
      // input is reported.
      continue;
    }
    if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) break;
  }
  (void)tx.send(AppMsg{AppMsg::InputClosed{}});
}

asio::awaitable<base::Result<void, ClientError>> event_loop(LoopInputs inputs, LoopSeams seams) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto channel = async::unbounded_channel<AppMsg>();
  AppSender tx = std::move(channel.first);
  async::Receiver<AppMsg> rx = std::move(channel.second);

  try {
    std::thread input([fd = seams.input_fd, out = seams.output_fd, sender = tx] {
      ::pthread_setname_np(::pthread_self(), "tui-input");
      read_terminal_input(fd, out, sender);
    });
    input.detach();
  } catch (const std::system_error& e) {
    co_return base::Fail(ClientError("tui: failed to spawn the input thread", e.what()));
  }

  TaskEnv env;
  env.executor = ex;
  env.client = inputs.client;
  env.sender = tx;
  env.timer = seams.timer;
  env.server_exit = std::move(inputs.server_exit);
  EffectRunner runner(std::move(env), std::move(inputs.created_sessions));
  // Queued before the forwarder starts, so the frames the launcher already took off the channel
  // are reduced ahead of later ones.
  for (tui_client::ClientFrame& frame : inputs.first_frames) {
    (void)tx.send(AppMsg{AppMsg::Frame{std::move(frame)}});
  }
  start_tick_task(runner.env());
  // Whether any provider offers a model: a cold start says so at once.
  start_model_probe(runner.env());
  start_frame_forwarder(runner.env(), std::move(inputs.frames));

  // On the heap: g++ 12 lays a state this large out wrongly in the
  // coroutine's frame (its members read uninitialised).
  auto owned = std::make_unique<AppState>(std::move(inputs.server_url), std::move(inputs.session_id));
  AppState& state = *owned;
  state.follow_stream = inputs.follow_stream;
  state.first_screen_notice = std::move(inputs.notice);

  base::Expected<terminal::Terminal> opened = terminal::terminal_on(seams.output_fd);
  if (!opened) co_return base::Fail(caused("tui: failed to open terminal", opened.error()));
  terminal::Terminal term = std::move(*opened);
  term.set_plain(seams.no_colour, seams.ascii_only);
  ui::LineCache cache;
  // The write of the last frame, running on the blocking pool.
  std::optional<async::JoinHandle<base::Status>> writing;
  async::BlockingPool& pool = *seams.pool;

  std::optional<ClientError> failure;
  for (;;) {
    std::optional<AppMsg> msg = co_await rx.recv();
    if (!msg) break;  // cannot happen while `tx` lives
    runner.before_reduce(*msg, state);
    Effect effect = reduce(state, std::move(*msg), *seams.clock);
    const bool quit = runner.run(std::move(effect), state);
    if (quit || state.quit) break;
    if (!state.dirty) continue;
    // Waiting here keeps frames in order on the terminal; messages arriving meanwhile stay queued.
    // A failed write is noticed at this point, when the next frame is due.
    if (writing) {
      auto written = co_await writing->join();
      writing.reset();
      if (written && !*written) {
        failure = caused("tui: draw failed", written->error());
        break;
      }
    }
    // Handled after the join, so no pool write is still running when the shell gets the terminal.
    // This point is reached only with dirty set, so a request to suspend or redraw must come with
    // it.
    if (state.suspend) {
      // Ctrl+Z: the terminal goes back to the shell and the job stops
      // here; continued, the whole screen is drawn anew.
      state.suspend = false;
      base::Status resumed = terminal::suspend_until_continued();
      if (!resumed) {
        BRELM_WARN("tui::app", "tui: suspend failed", {{"error", resumed.error().message}});
      }
      term.forget_terminal();
    }
    if (state.redraw_all) {
      term.invalidate();
      state.redraw_all = false;
    }
    auto bytes = term.render([&](term::Buffer& frame) { ui::draw(frame, state, cache); });
    if (!bytes) {
      failure = caused("tui: draw failed", bytes.error());
      break;
    }
    state.dirty = false;
    note_drawn(state, seams.clock->steady_now());
    if (bytes->empty()) continue;
    // Everything is passed as a parameter, not captured: the lambda object dies with this
    // iteration while its coroutine is still running, and captures would dangle.
    auto write = [](async::BlockingPool& p, int fd, std::string data) -> asio::awaitable<base::Status> {
      auto job = [fd, data = std::move(data)] { return terminal::write_all_to(fd, data); };
      base::Status done = co_await p.spawn_blocking(std::move(job));
      co_return done;
    };
    writing.emplace(async::spawn(ex, write(pool, term.fd(), std::move(*bytes))));
  }
  // The terminal's last bytes (the cursor shown again) follow the frame.
  if (writing) {
    auto written = co_await writing->join();
    (void)written;
  }
  // Returned only after the pending write has ended, so the caller can restore the terminal
  // without a frame landing on top.
  if (failure) co_return base::Fail(std::move(*failure));
  co_return base::Result<void, ClientError>();
}

}  // namespace brelm::tui
