// The files of the web GUI (`web` mode): its index.html and the rest of its
// build output, read from disk on every request so that a rebuilt bundle is
// served without a restart.
//
// DistDirAssets serves the directory given by --dist-dir: a path with a
// ".." segment or a leading "/" is refused, and a file whose real path
// (links followed) leaves the directory counts as absent. Blocks on the
// file system; any number of calls may run at once.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brelm::server {

class StaticAssets {
 public:
  virtual ~StaticAssets() = default;
  // The bytes of index.html.
  virtual std::optional<std::string> index() const = 0;
  // The bytes of the file at `path` (relative, no leading "/").
  virtual std::optional<std::string> get(std::string_view path) const = 0;
  // index.html cannot be examined or is not a regular file.
  virtual bool index_missing() const = 0;
};

// A path with a ".." segment or a leading "/".
bool is_escaping_asset_path(std::string_view path);

class DistDirAssets final : public StaticAssets {
 public:
  explicit DistDirAssets(std::filesystem::path dir) : dir_(std::move(dir)) {}

  std::optional<std::string> index() const override;
  std::optional<std::string> get(std::string_view path) const override;
  bool index_missing() const override;

 private:
  std::filesystem::path dir_;
};

}  // namespace brelm::server
