// Header lists of requests and responses, the checks a header must pass
// before it is sent, and the standard reason phrases.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelm::http {

struct Header {
  std::string name;
  std::string value;  // raw bytes as sent or received
};

// An ordered header list. Names keep the spelling they were given; lookups
// ignore ASCII case. Values are the raw bytes (a response may carry bytes
// from 0x80 up; callers decide how to read them).
class Headers {
 public:
  Headers() = default;
  explicit Headers(std::vector<Header> list) : list_(std::move(list)) {}

  void add(std::string name, std::string value) {
    list_.push_back({std::move(name), std::move(value)});
  }
  // The first value under `name`, or nothing.
  std::optional<std::string_view> first(std::string_view name) const;
  // Every value under `name`, in the order received.
  std::vector<std::string_view> all(std::string_view name) const;

  const std::vector<Header>& list() const { return list_; }
  bool empty() const { return list_.empty(); }
  std::size_t size() const { return list_.size(); }

 private:
  std::vector<Header> list_;
};

bool iequals(std::string_view a, std::string_view b);

// A header name is a non-empty token (letters, digits and !#$%&'*+-.^_`|~).
bool valid_header_name(std::string_view name);
// A header value holds no byte below 0x20 other than tab, and no 0x7F;
// bytes from 0x80 up are allowed. This keeps CR/LF from splitting a request.
bool valid_header_value(std::string_view value);

// The standard reason phrase of a status code ("Not Found"), or
// "<unknown status code>" for a code without one.
std::string_view canonical_reason(int status);

// `url` without its user info, query and fragment: the form that may appear
// in error texts and logs.
std::string redact_url(std::string_view url);

}  // namespace brelm::http
