/*
 * Reduces the path to its last component, then to the text after that component's last dot, and
 * scans a small fixed table for the lowercased result.
 */
#include "server/content_type.h"

#include <array>
#include <string>
#include <utility>

#include "base/utf8.h"

namespace brelm::server {

namespace {

// Keys stay lowercase, because the lookup folds only the path's side: a key with a capital would
// never match.
constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"svg", "image/svg+xml"},
    {"pdf", "application/pdf"},
    {"json", "application/json"},
    {"js", "application/javascript"},
    {"css", "text/css"},
    {"html", "text/html"},
    {"htm", "text/html"},
    {"txt", "text/plain"},
    {"md", "text/plain"},
}};

}  // namespace

std::string_view guess_content_type(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "." || name == "..") return kOctetStream;
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return kOctetStream;
  const std::string_view ext = name.substr(dot + 1);
  if (ext.empty() || !base::is_valid_utf8(ext)) return kOctetStream;
  std::string lower(ext);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The returned view points at a literal in the table, not into `lower`, so it outlives this
  // call. With "a/Pic.PNG/", `lower` is "png" here.
  for (const auto& [known, type] : kTypes) {
    if (known == lower) return type;
  }
  return kOctetStream;
}

}  // namespace brelm::server
