// The terminal UI's event loop: the one task that owns the AppState.
// Everything that happens reaches it as an AppMsg on one unbounded
// channel: keys from the "tui-input" thread, the tick, frames and losses
// from the forwarder, results of the tasks. Each message goes through the
// effect runner's watch on the connection, the reducer and the effect
// runner; a dirty state is drawn once after it. The frame's bytes are
// written on the blocking pool, so a stalled terminal holds no runtime
// thread; the next frame waits for the last one's write.
//
// The loop ends with success on Effect::Quit or a state marked `quit`,
// with "tui: draw failed" when a frame cannot be drawn or written. It
// neither joins nor stops the input thread and the tasks: they end at
// their next send once the channel's receiver is gone (the input thread
// also notices within a poll). Leaving raw mode is the terminal guard's
// job, done by the launcher.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/channel.h"
#include "async/runtime.h"
#include "async/timer.h"
#include "base/clock.h"
#include "base/result.h"
#include "tui/msg.h"
#include "tui/tasks.h"
#include "tui_client/backend_client.h"
#include "tui_client/error.h"

namespace brelm::tui {

// What the launcher hands over.
struct LoopInputs {
  std::shared_ptr<tui_client::BackendClient> client;
  async::Receiver<tui_client::ClientFrame> frames;
  std::string session_id;
  uint64_t follow_stream = 0;
  // The child's launch URL ("http://HOST:PORT/?token=..."), shown in the
  // footer so that the user can open the server in a browser.
  std::string server_url;
  // How the server process ended, once it has (TaskEnv::server_exit).
  std::function<std::optional<std::string>()> server_exit = {};
  // Frames the launcher read before the loop (the followed session's
  // first one among them), handed to the reducer first, in order.
  std::vector<tui_client::ClientFrame> first_frames = {};
  // Where the loop notes the sessions it created ("/new"), so that the
  // launcher can remove those left without a turn.
  std::shared_ptr<std::vector<std::string>> created_sessions = nullptr;
  // The notice of the first screen, if any.
  std::optional<std::string> notice = std::nullopt;
};

// Where the loop reads, writes and waits: the process's terminal and
// clocks, or a test's.
struct LoopSeams {
  async::BlockingPool* pool = nullptr;  // frame writes; required
  std::shared_ptr<async::Timer> timer = async::real_timer();
  std::shared_ptr<const base::Clock> clock = base::real_clock();
  int input_fd = 0;
  int output_fd = 1;
  // NO_COLOR set: no colour. A locale that is not UTF-8: ASCII only.
  bool no_colour = false;
  bool ascii_only = false;
};

// Runs the loop until the user quits or the terminal fails. Errors: "tui:
// failed to spawn the input thread", "tui: failed to open terminal", "tui:
// draw failed", each with its cause.
boost::asio::awaitable<base::Result<void, tui_client::ClientError>> event_loop(LoopInputs inputs,
                                                                              LoopSeams seams);

// The input thread's body: polls `fd` (and the window-size signal's pipe)
// every 100 ms, 25 ms while the decoder holds the start of a sequence
// (then flushes it), and sends each event as AppMsg::Terminal; a window
// change as a Resize with the size of `size_fd`. End of input, a hang-up,
// a poll or read failure send AppMsg::InputClosed and end it; so does a
// closed channel.
void read_terminal_input(int fd, int size_fd, AppSender tx);

}  // namespace brelm::tui
