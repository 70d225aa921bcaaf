/*
 * Checks what build_logging makes of a LogConfig, a log directory and an environment: which lines
 * reach the console, which reach the dated file and which warnings come out. The tests build a
 * Harness, pass its env() to build_logging, install the returned pipeline with ScopedPipeline and
 * emit through the macros. Where file contents are compared, the returned guard is reset first,
 * because lines reach the file through a separate writer. A manual clock fixes the date, so file
 * names and timestamps can be compared literally.
 */
#include "log/init.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <mutex>
#include <thread>

#include "base/test_files.h"
#include "log/log.h"

namespace brelm::log {
namespace {

using namespace std::chrono;
using base::test::read_file;
using base::test::TempDir;

// Polls `done` for up to 30 seconds.
template <class F>
bool eventually(F done) {
  // The steady clock keeps the deadline independent of the manual clock and of changes to the
  // system time.
  const auto deadline = steady_clock::now() + seconds(30);
  while (!done()) {
    // Looked at only after done() has failed, so the condition is tried at least once and one that
    // already holds returns without sleeping.
    if (steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

// A logging set-up writing the console and the warnings into strings.
struct Harness {
  // Starts at 2025-03-14 23:59 UTC, one minute before a roll-over. The environment shares this
  // object, so advancing it here also moves the time the logging code sees.
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>(
      base::WallTime(sys_days(2025y / March / 14).time_since_epoch() + hours(23) + minutes(59)));
  std::mutex mu;
  std::string console;
  std::string warnings;

  // The callbacks capture `this`, so the harness must outlive the pipeline built from them and
  // must not be moved; the tests declare it before the ScopedPipeline for that reason.
  LoggingEnvironment env(bool terminal = false) {
    LoggingEnvironment e;
    e.clock = clock;
    e.console = [this](std::string_view t) { std::lock_guard l(mu); console += t; };
    e.warnings = [this](std::string_view t) { warnings += t; };
    e.console_terminal = terminal;
    return e;
  }
};

// The debug event of brelm::app passes only the file filter, through brelm=debug. The one of
// `other` passes neither, since the file's general level is info and the console's is warn. The
// warning passes both.
TEST(InitLogging, EachSinkHasItsOwnFilterAndFilesRollAtMidnight) {
  TempDir dir;
  const auto logs = dir.path() / "nested" / "logs";  // missing parents are created
  Harness h;
  LogConfig config;
  config.filter = "warn";
  config.format = LogFormat::compact;
  config.file_filter = "info,brelm=debug";
  auto built = build_logging(config, logs, h.env());
  ASSERT_TRUE(built) << built.error().message;
  ASSERT_TRUE(built->guard.has_value());
  {
    // Only the pipeline is moved out; the guard stays in `built`, so it can be reset while the
    // pipeline is still installed.
    ScopedPipeline installed(std::move(built->pipeline));
    BRELM_DEBUG("brelm::app", "file only", {{"n", 1}});
    BRELM_DEBUG("other", "nowhere");
    // The file rolls over when the writer sees the new date: let it write
    // the first line before the clock passes midnight UTC.
    ASSERT_TRUE(eventually([&] { return !read_file(logs / "y-lorn.log.2025-03-14").empty(); }));
    // 23:59 plus one minute is exactly 00:00 on the 15th, so the next event carries the new date
    // and goes to a new file.
    h.clock->advance(minutes(1));
    BRELM_WARN("brelm::app", "both sinks");
    built->guard.reset();  // flushes the file
  }
  // Comparing the whole text also shows that neither debug event reached the console.
  EXPECT_EQ(h.console, "2025-03-15T00:00:00.000000Z  WARN brelm::app: both sinks\n");
  EXPECT_EQ(h.warnings, "");
  // The config sets no file_format, so this is the default: one JSON object per line. The exact
  // match also shows that the event of `other` was not written.
  EXPECT_EQ(read_file(logs / "y-lorn.log.2025-03-14"),
            "{\"timestamp\":\"2025-03-14T23:59:00.000000Z\",\"level\":\"DEBUG\","
            "\"fields\":{\"message\":\"file only\",\"n\":1},\"target\":\"brelm::app\"}\n");
  const auto second = boost::json::parse(read_file(logs / "y-lorn.log.2025-03-15"));
  EXPECT_EQ(second.at("fields").at("message"), "both sinks");
}

// In each case build_logging still succeeds; the problem shows only in the warning text and in
// whether a guard is returned.
TEST(InitLogging, ProblemsBecomeOneWarningAndAReducedPipeline) {
  TempDir dir;
  // A regular file cannot have a directory below it, which gives "Not a directory". A directory
  // bearing the name of the day's log file lets the log directory be created but makes the open
  // fail with "Is a directory"; its date must match the start of the harness clock.
  base::test::write_file(dir.path() / "file", "");
  std::filesystem::create_directory(dir.path() / "taken");
  std::filesystem::create_directory(dir.path() / "taken" / "y-lorn.log.2025-03-14");

  struct Case {
    std::string name;
    LogConfig config;
    std::filesystem::path log_dir;
    std::string warnings;
    bool guard;
  };
  LogConfig file_off;
  file_off.file = false;
  file_off.file_filter = "brelm=nonsense";  // never parsed: the file sink is off
  // One bad directive discards the whole text: the valid "info" part of the first is not kept on
  // its own, and the sink falls back to its default, info for the console and debug for the file.
  LogConfig bad_filters;
  bad_filters.filter = "info,brelm=loud";
  bad_filters.file_filter = "=x";
  const std::string below_file = (dir.path() / "file" / "logs").string();
  const std::string taken = (dir.path() / "taken").string();
  // The last column expects a guard only where a file sink is built. Bad filters alone do not
  // prevent that, so the last case has two warnings and still a guard.
  const Case cases[] = {
      {"file off", file_off, dir.path() / "unused", "", false},
      {"dir below a file", LogConfig{}, below_file,
       "warning: cannot create log dir " + below_file + ": Not a directory -- file logging "
       "disabled\n",
       false},
      {"appender", LogConfig{}, taken,
       "warning: cannot build rolling log appender for " + taken + ": open " + taken +
           "/y-lorn.log.2025-03-14: Is a directory -- file logging disabled\n",
       false},
      {"bad filters", bad_filters, dir.path() / "ok",
       "warning: invalid log filter directive \"info,brelm=loud\" (error parsing level filter: "
       "expected one of \"off\", \"error\", \"warn\", \"info\", \"debug\", \"trace\", or a "
       "number 0-5) -- using \"info\" instead\n"
       "warning: invalid log filter directive \"=x\" (invalid filter directive) -- using "
       "\"debug\" instead\n",
       true},
  };
  for (const Case& c : cases) {
    // A fresh harness per case keeps warnings from adding up and puts the clock back on the 14th.
    Harness h;
    auto built = build_logging(c.config, c.log_dir, h.env());
    ASSERT_TRUE(built) << c.name;
    EXPECT_EQ(h.warnings, c.warnings) << c.name;
    EXPECT_EQ(built->guard.has_value(), c.guard) << c.name;
    // The console keeps working in every case.
    ScopedPipeline installed(std::move(built->pipeline));
    BRELM_ERROR("brelm", "still here");
    EXPECT_NE(h.console.find("still here"), std::string::npos) << c.name;
  }
  // With the file sink off, the log directory is not even created.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "unused"));
}

// The console is coloured on a terminal unless NO_COLOR (read when the
// sinks are built) says no, a log file only when colour is asked for
// always; `always` and `never` hold whatever the stream and NO_COLOR are.
TEST(InitLogging, ColourFollowsTheChoiceTheTerminalAndNoColor) {
  const char* saved = std::getenv("NO_COLOR");
  // Copied because later setenv and unsetenv calls may invalidate the pointer getenv returned;
  // afterwards `saved` serves only as a was-it-set flag.
  const std::string saved_value = saved ? saved : "";
  struct Case {
    ColourChoice choice;
    bool terminal;
    const char* no_color;
    bool console_escapes, file_escapes;
  };
  // An empty NO_COLOR counts as unset, so the second row expects the same as the first, while "1"
  // turns automatic colour off. In the `always` row both outputs are coloured although there is no
  // terminal and NO_COLOR is "1".
  const Case cases[] = {
      {ColourChoice::automatic, true, nullptr, true, false},
      {ColourChoice::automatic, true, "", true, false},
      {ColourChoice::automatic, true, "1", false, false},
      {ColourChoice::automatic, false, nullptr, false, false},
      {ColourChoice::always, false, "1", true, true},
      {ColourChoice::never, true, nullptr, false, false},
  };
  for (const Case& c : cases) {
    // Each case sets or clears the variable itself, so nothing carries over from the previous case
    // or from the caller's environment.
    if (c.no_color) {
      ::setenv("NO_COLOR", c.no_color, 1);
    } else {
      ::unsetenv("NO_COLOR");
    }
    TempDir dir;
    Harness h;
    LogConfig config;
    config.filter = "info";
    config.file_format = LogFormat::pretty;
    config.colour = c.choice;
    auto built = build_logging(config, dir.path(), h.env(c.terminal));
    ASSERT_TRUE(built);
    {
      ScopedPipeline installed(std::move(built->pipeline));
      BRELM_INFO("brelm", "hello");
      built->guard.reset();
    }
    const std::string file = read_file(dir.path() / "y-lorn.log.2025-03-14");
    EXPECT_NE(file.find("hello"), std::string::npos);
    EXPECT_NE(file.find("init_test.cc:"), std::string::npos);  // pretty file names the source
    const std::string which = std::to_string(static_cast<int>(c.choice)) + " terminal " +
                              std::to_string(c.terminal) + " NO_COLOR " +
                              (c.no_color ? c.no_color : "(unset)");
    // Colour is detected by the escape byte that starts a terminal sequence, so the test does not
    // depend on particular colours.
    EXPECT_EQ(h.console.find('\x1b') != std::string::npos, c.console_escapes) << which;
    EXPECT_EQ(file.find('\x1b') != std::string::npos, c.file_escapes) << which;
  }
  if (saved) {
    ::setenv("NO_COLOR", saved_value.c_str(), 1);
  } else {
    ::unsetenv("NO_COLOR");
  }
}

}  // namespace
}  // namespace brelm::log
