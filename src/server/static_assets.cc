#include "server/static_assets.h"

#include <sys/stat.h>

#include "base/text_file.h"

namespace brelm::server {

namespace fs = std::filesystem;

namespace {
// A bundle's largest files are a few MiB; anything far larger is not ours.
constexpr uint64_t kMaxAssetBytes = 256ull << 20;
}  // namespace

bool is_escaping_asset_path(std::string_view path) {
  if (path.starts_with('/')) return true;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    if (path.substr(start, slash - start) == "..") return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

std::optional<std::string> DistDirAssets::index() const {
  auto bytes = base::read_regular_file(dir_ / "index.html", kMaxAssetBytes);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::optional<std::string> DistDirAssets::get(std::string_view path) const {
  if (is_escaping_asset_path(path)) return std::nullopt;
  std::error_code ec;
  const fs::path root = fs::canonical(dir_, ec);
  if (ec) return std::nullopt;
  const fs::path real = fs::canonical(dir_ / fs::path(std::string(path)), ec);
  if (ec) return std::nullopt;
  // Inside, component by component: "dist2" is not inside "dist".
  auto r = root.begin();
  auto c = real.begin();
  for (; r != root.end(); ++r, ++c) {
    if (c == real.end() || *r != *c) return std::nullopt;
  }
  // Read the resolved path: the file judged is the file served.
  auto bytes = base::read_regular_file(real, kMaxAssetBytes);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

bool DistDirAssets::index_missing() const {
  struct stat st {};
  return ::stat((dir_ / "index.html").c_str(), &st) != 0 || !S_ISREG(st.st_mode);
}

}  // namespace brelm::server
