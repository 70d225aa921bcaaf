// The file sink: formats on the emitting thread and hands the finished
// text to the background writer as one queue entry; only the writer
// thread touches the file. A full queue drops the event.
#pragma once

#include <memory>

#include "log/event.h"
#include "log/format.h"
#include "log/writer.h"

namespace brelm::log {

class FileSink final : public Sink {
 public:
  FileSink(FormatOptions options, std::shared_ptr<BackgroundWriter> writer);
  void write(const Event& event) override;

 private:
  FormatOptions options_;
  std::shared_ptr<BackgroundWriter> writer_;
};

}  // namespace brelm::log
