#include "base/io_error.h"

#include <cstring>

#include "base/utf8.h"

namespace brelm::base {

IoError io_error(std::string_view context, int err) {
  std::string message(context);
  if (!message.empty()) message += ": ";
  message += std::strerror(err);
  return IoError(std::move(message), err);
}

std::string display_path(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

}  // namespace brelm::base
