/*
 * Formats each event into its own string and moves that to the shared writer, so the queue holds
 * no borrowed views.
 */
#include "log/file_sink.h"

#include <string>

namespace brelm::log {

FileSink::FileSink(FormatOptions options, std::shared_ptr<BackgroundWriter> writer)
    : options_(options), writer_(std::move(writer)) {}

void FileSink::write(const Event& event) {
  std::string text;
  format_event(event, options_, text);
  writer_->push(std::move(text));
}

}  // namespace brelm::log
