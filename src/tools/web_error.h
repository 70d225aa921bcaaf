// WebError: why a web fetch or web search failed, by class. The model sees
// its display text, a fixed prefix per class followed by the message.
#pragma once

#include <cstdint>
#include <string>

namespace brelm::tools {

struct WebError {
  enum class Kind : std::uint8_t { kHttp, kUnavailable, kUnsupported, kBackend, kAborted };
  Kind kind = Kind::kBackend;
  std::string message;

  static WebError http(std::string m) { return {Kind::kHttp, std::move(m)}; }
  static WebError unavailable(std::string m) { return {Kind::kUnavailable, std::move(m)}; }
  static WebError unsupported(std::string m) { return {Kind::kUnsupported, std::move(m)}; }
  static WebError backend(std::string m) { return {Kind::kBackend, std::move(m)}; }
  static WebError aborted(std::string m) { return {Kind::kAborted, std::move(m)}; }

  // "http error: …", "web backend unavailable: …", "operation not supported
  // by this backend: …", "backend error: …", "aborted: …".
  std::string display() const;
  friend bool operator==(const WebError&, const WebError&) = default;
};

}  // namespace brelm::tools
