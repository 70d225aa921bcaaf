/*
 * Finds headers by name, checks names and values byte by byte, turns status codes into reason
 * phrases and shortens URLs for display. Both lookups scan the list from front to back, compare
 * names through iequals and return views into the stored strings rather than copies. The
 * validators are separate functions that the lookups do not call.
 */
#include "http/headers.h"

#include <algorithm>

namespace brelm::http {

namespace {

// Maps ASCII letters only, whatever the locale; bytes from 0x80 up come back unchanged, so they
// match only themselves.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
    return true;
  }
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*':
    case '+': case '-': case '.': case '^': case '_': case '`': case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  // The sizes must be compared first: this form of std::equal reads as many characters from `b` as
  // `a` has and would run past a shorter `b`.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char x, char y) { return lower(x) == lower(y); });
}

std::optional<std::string_view> Headers::first(std::string_view name) const {
  for (const Header& h : list_) {
    // The view points into the list's own string. A later add() may reallocate the vector and
    // leave it dangling.
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Header& h : list_) {
    if (iequals(h.name, name)) out.emplace_back(h.value);
  }
  return out;
}

bool valid_header_name(std::string_view name) {
  // The empty check is needed because std::all_of is true for an empty range.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return is_tchar(static_cast<unsigned char>(c));
  });
}

bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    // Where char is signed, bytes from 0x80 up are negative and would count as below 0x20 without
    // this cast. An empty value passes.
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

// Each branch returns a string literal, so the view stays valid for the whole run.
std::string_view canonical_reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

std::string redact_url(std::string_view url) {
  std::string_view rest = url;
  // Cutting here first keeps an '@' or "://" inside the query or fragment from being taken for
  // part of the authority.
  if (auto cut = rest.find_first_of("?#"); cut != std::string_view::npos) {
    rest = rest.substr(0, cut);
  }
  // Drop "user:password@" from the authority.
  auto scheme_end = rest.find("://");
  if (scheme_end != std::string_view::npos) {
    auto auth_begin = scheme_end + 3;
    auto auth_end = rest.find('/', auth_begin);
    std::string_view authority = rest.substr(
        auth_begin, auth_end == std::string_view::npos ? std::string_view::npos
                                                        : auth_end - auth_begin);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string out(rest.substr(0, auth_begin));
      out.append(rest.substr(auth_begin + at + 1));
      return out;
    }
  }
  return std::string(rest);
}

}  // namespace brelm::http
