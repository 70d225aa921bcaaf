// Test helper: appends records to one session forever, printing the seq of
// the last record after each flush (so that the parent knows what must
// survive a kill). Arguments: sessions dir, session id. With a third
// argument "open" it only opens the session's log (repairing it), prints
// the number of records and exits.
#include <cstdio>
#include <string>

#include "async/runtime.h"
#include "persistence/factory.h"

using namespace brelm;

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 4 && std::string(argv[3]) == "open")) return 2;
  auto id = base::parse_uuid(argv[2]);
  if (!id) return 2;
  async::Runtime rt({.worker_threads = 1, .blocking_threads = 2});
  persistence::AsyncLocalFsFactory factory(
      rt.blocking(),
      persistence::LocalFactoryOptions::from_config(argv[1], config::PersistenceConfig{}));
  if (argc == 4) {
    auto opened = rt.block_on(factory.open_log(*id));
    if (!opened) {
      std::fprintf(stderr, "%s\n", opened.error().message.c_str());
      return 1;
    }
    std::printf("%zu\n", (*opened)->len());
    return 0;
  }
  auto log = rt.block_on(factory.create_log(*id, std::nullopt));
  if (!log) {
    std::fprintf(stderr, "%s\n", log.error().message.c_str());
    return 1;
  }
  for (uint64_t i = 0;; ++i) {
    auto seq = (*log)->append_best_effort(session_log::SessionRename{
        "title " + std::to_string(i), session_log::RenameSource::kUser});
    if (!seq) return 1;
    if (i % 5 == 4) {
      rt.block_on(factory.flush_all());
      std::printf("%llu\n", static_cast<unsigned long long>(*seq));
      std::fflush(stdout);
    }
  }
}
