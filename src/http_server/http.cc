/*
 * Splits a request target into path and query, builds small replies and filters header values. The
 * views returned here point into the request head, so they last only while that head stays alive
 * and unchanged.
 */
#include "http_server/http.h"

namespace brelm::http_server {

std::string_view Request::path() const {
  const std::string_view target(head.target().data(), head.target().size());
  return target.substr(0, target.find('?'));
}

std::string_view Request::query() const {
  const std::string_view target(head.target().data(), head.target().size());
  const std::size_t q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

Response text_response(http::status status, std::string body) {
  // 11 is Beast's form of HTTP/1.1. No Content-Length is set here; prepare_payload() adds it when
  // the connection writes the reply.
  Response res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(body);
  return res;
}

Response status_response(http::status status) { return Response{status, 11}; }

bool is_usable_header_value(std::string_view value) {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    // Space (0x20) and "~" (0x7E) pass; DEL (0x7F) and UTF-8 bytes such as 0xC3 fail. An empty
    // value passes.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

namespace {
// An unusable first occurrence gives nullopt, just like a missing header, even if a later one is
// usable.
template <class Key>
std::optional<std::string_view> first_usable(const RequestHead& head, Key name) {
  auto it = head.find(name);
  if (it == head.end()) return std::nullopt;
  const std::string_view value(it->value().data(), it->value().size());
  if (!is_usable_header_value(value)) return std::nullopt;
  return value;
}
}  // namespace

std::optional<std::string_view> usable_header(const RequestHead& head, http::field name) {
  return first_usable(head, name);
}

std::optional<std::string_view> usable_header(const RequestHead& head, std::string_view name) {
  return first_usable(head, boost::beast::string_view(name.data(), name.size()));
}

}  // namespace brelm::http_server
