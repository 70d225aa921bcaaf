/*
 * Turns the parsed subcommand into its printable name by using the variant's index as a position
 * in a table.
 */
#include "app/cli.h"

#include <type_traits>

namespace brelm::app {

const char* mode_name(const Mode& mode) {
  constexpr const char* kNames[] = {"serve", "stdio", "run", "web", "setup", "tui", "trace"};
  // Checks the count, not the order: a name has to stand at its alternative's position in Mode.
  static_assert(std::size(kNames) == std::variant_size_v<Mode>);
  return kNames[mode.index()];
}

}  // namespace brelm::app
