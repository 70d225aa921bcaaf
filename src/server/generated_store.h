// A store of session logs made for the tests and benchmarks of the cold
// session list: logs shaped like real sessions (turns of prompts, answers
// with reasoning and tool calls, tool results with their outputs, usage),
// with now and then every record a summary reads (titles, rewinds, plan
// mode, queued prompts, jobs, several session_init records), and, with
// `odd_lines`, the lines a stored log may hold besides: a kind this build
// does not know but may keep, a record whose kind members come before its
// "type", message blocks in other accepted forms, blank and unreadable
// lines, a torn last line, empty logs, and a log holding a kind this build
// may not keep (listed by nobody).
//
// Deterministic but for the messages' random ids and the records' times.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/uuid.h"

namespace brelm::server::test {

struct GeneratedStoreOptions {
  size_t sessions = 3000;
  // A tool output's size, and so roughly a log's: a log holds 2 to 7 turns
  // of 1 to 3 steps, and each tool output stands in it four times.
  size_t output_bytes = 600;
  size_t projects = 12;  // project directories the logs spread over
  bool odd_lines = true;
};

struct GeneratedStore {
  std::vector<base::Uuid> ids;
  uint64_t bytes = 0;  // of every log file
};

// Writes the logs under `sessions_dir` (made if missing), one project
// directory per `projects`, "<uuid>.jsonl" each.
GeneratedStore write_generated_store(const std::filesystem::path& sessions_dir,
                                     const GeneratedStoreOptions& options = {});

}  // namespace brelm::server::test
