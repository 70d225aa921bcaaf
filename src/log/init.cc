#include "log/init.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "log/file_sink.h"
#include "log/rolling_file.h"

namespace brelm::log {

base::Result<BuiltLogging, base::Error> build_logging(const LogConfig& config,
                                                      const std::filesystem::path& log_dir,
                                                      const LoggingEnvironment& env) {
  BuiltLogging built;
  built.pipeline = std::make_unique<Pipeline>(env.clock);
  Filter console_filter = parse_log_filter(config.filter, "info", env.warnings);
  const bool terminal = env.console_terminal.value_or(::isatty(STDERR_FILENO) == 1);
  const bool colour = console_colour(config.colour, terminal, std::getenv("NO_COLOR"));

  std::shared_ptr<BackgroundWriter> writer;
  std::optional<Filter> file_filter;
  if (config.file) {
    std::error_code ec;
    std::filesystem::create_directories(log_dir, ec);
    if (ec) {
      env.warnings(fmt::format("warning: cannot create log dir {}: {} -- file logging disabled\n",
                               log_dir.string(), ec.message()));
    } else {
      auto appender = RollingFileAppender::open(RollingFileOptions{
          log_dir, std::string(kLogFilePrefix), config.file_max_files, env.clock});
      if (!appender) {
        env.warnings(fmt::format(
            "warning: cannot build rolling log appender for {}: {} -- file logging disabled\n",
            log_dir.string(), appender.error().message));
      } else {
        auto started = BackgroundWriter::start(std::move(*appender), env.queue_capacity,
                                                env.queue_bytes);
        if (!started) return base::Fail(std::move(started).error());
        writer = std::move(started->writer);
        built.guard.emplace(std::move(started->guard));
        file_filter = parse_log_filter(config.file_filter, "debug", env.warnings);
      }
    }
  }

  built.pipeline->add_sink(std::move(console_filter),
                           std::make_unique<ConsoleSink>(
                               FormatOptions{config.format, colour, false}, env.console));
  if (writer) {
    // Only the pretty layout names the source line, and only in the file.
    built.pipeline->add_sink(
        std::move(*file_filter),
        std::make_unique<FileSink>(
            FormatOptions{config.file_format, file_colour(config.colour), true}, writer));
  }
  return built;
}

base::Result<std::optional<LogGuard>, base::Error> init_logging(
    const LogConfig& config, const std::filesystem::path& log_dir) {
  auto built = build_logging(config, log_dir);
  if (!built) return base::Fail(std::move(built).error());
  // The replaced pipeline (none in a normal start; one per assembly in a
  // test that builds several) is kept for the life of the process on
  // purpose: other threads may still hold a pointer to it. Kept where it
  // can be found, not released: it is retained, not lost.
  static std::mutex retired_mu;
  static auto* const retired = new std::vector<std::unique_ptr<Pipeline>>();
  std::unique_ptr<Pipeline> replaced = set_pipeline(std::move(built->pipeline));
  if (replaced) {
    std::lock_guard lock(retired_mu);
    retired->push_back(std::move(replaced));
  }
  return std::move(built->guard);
}

}  // namespace brelm::log
