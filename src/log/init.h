// Installing the process's logging: a console sink on standard error and,
// unless turned off, a daily file sink in the log directory fed through the
// background writer. Each sink has its own filter.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "log/console_sink.h"
#include "log/format.h"
#include "log/pipeline.h"
#include "log/writer.h"

namespace brelm::log {

// The resolved log settings (the `log` section of config.yaml after the
// command line has had its say).
struct LogConfig {
  std::string filter = "warn";           // console filter
  LogFormat format = LogFormat::pretty;  // console layout
  bool file = true;                      // whether the file sink runs
  std::string file_filter = "debug";
  LogFormat file_format = LogFormat::json;
  std::uint64_t file_max_files = 14;     // dated files kept; 0 keeps all
  ColourChoice colour = ColourChoice::automatic;  // --color
};

// While alive, the file writer runs; destroying it flushes the queued
// lines (waiting at most a second) and stops the writer.
using LogGuard = WriterGuard;

// What init_logging reaches of the outside world; tests replace it.
struct LoggingEnvironment {
  std::shared_ptr<const base::Clock> clock = base::real_clock();
  TextOutput console = write_stderr;   // the console sink's output
  TextOutput warnings = write_stderr;  // set-up warnings
  // Whether the console's stream is a terminal, which decides its colour
  // under ColourChoice::automatic (with NO_COLOR, read when the sinks are
  // built); by default whether standard error is one.
  std::optional<bool> console_terminal;
  std::size_t queue_capacity = kWriterQueueCapacity;
  std::size_t queue_bytes = kWriterQueueBytes;
};

struct BuiltLogging {
  std::unique_ptr<Pipeline> pipeline;
  std::optional<LogGuard> guard;  // present when the file sink runs
};

// Builds the pipeline without installing it. Every problem with the
// filters, the log directory or the log file becomes one warning line and
// a reduced pipeline (fallback filter, or no file sink); the only error is
// a writer thread that cannot be started.
base::Result<BuiltLogging, base::Error> build_logging(const LogConfig& config,
                                                      const std::filesystem::path& log_dir,
                                                      const LoggingEnvironment& env = {});

// Builds and installs the process-wide pipeline. Call once, early in
// start-up; keep the guard until the process ends. There is no
// reconfiguration afterwards.
base::Result<std::optional<LogGuard>, base::Error> init_logging(
    const LogConfig& config, const std::filesystem::path& log_dir);

}  // namespace brelm::log
