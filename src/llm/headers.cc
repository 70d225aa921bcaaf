/*
 * Builds the header list of a model call and derives from it what must be guarded. The two
 * builders put the credential in first and hand the list to merge_profile_headers, so the profile
 * is applied last. The finished list is then read by credential_header_names and
 * hold_header_secrets before a request is sent.
 */
#include "llm/headers.h"

#include "base/held_secrets.h"

#include "log/log.h"

namespace brelm::llm {

namespace {

// Refused whichever credential is in use: a profile cannot supply Authorization even when the call
// has no credential.
bool is_protected(std::string_view name) {
  for (std::string_view p : {"authorization", "x-api-key", "anthropic-version"}) {
    if (http::iequals(name, p)) return true;
  }
  return false;
}

}  // namespace

HeaderList merge_profile_headers(HeaderList list, const HeaderList& profile) {
  for (const http::Header& h : profile) {
    if (is_protected(h.name)) {
      BRELM_WARN("llm::adapter",
                 "ignoring provider-profile header that would override auth/protocol headers",
                 {{"header", h.name}});
      continue;
    }
    // Later profile entries also match earlier appended ones, so a profile with X-A: 1 and then
    // x-a: 2 yields one header, X-A: 2.
    bool replaced = false;
    for (http::Header& existing : list) {
      if (http::iequals(existing.name, h.name)) {
        existing.value = h.value;
        replaced = true;
        break;
      }
    }
    if (!replaced) list.push_back(h);
  }
  return list;
}

std::vector<std::string> credential_header_names(const HeaderList& headers) {
  std::vector<std::string> out;
  for (const http::Header& h : headers) {
    if (http::iequals(h.name, "content-type") || http::iequals(h.name, "anthropic-version")) {
      continue;
    }
    out.push_back(h.name);
  }
  return out;
}

void hold_header_secrets(const HeaderList& headers) {
  for (const http::Header& h : headers) {
    if (http::iequals(h.name, "authorization") || http::iequals(h.name, "proxy-authorization")) {
      base::hold_secret(h.value);
      // "Bearer abc" is held both whole and as "abc", since the token may turn up without its
      // scheme.
      if (const std::size_t space = h.value.find(' '); space != std::string::npos) {
        base::hold_secret(h.value.substr(space + 1));
      }
    } else if (base::looks_secret(h.name)) {
      base::hold_secret(h.value);
    }
  }
}

// Sets no content-type; HttpClient::post_stream adds the JSON one if the profile names none.
HeaderList openai_headers(const std::optional<ResolvedCredential>& credential,
                          const HeaderList& profile_headers) {
  HeaderList list;
  if (credential) list.push_back({"Authorization", "Bearer " + credential->secret});
  return merge_profile_headers(std::move(list), profile_headers);
}

HeaderList anthropic_headers(const std::optional<ResolvedCredential>& credential,
                             std::string_view anthropic_version,
                             const HeaderList& profile_headers) {
  HeaderList list;
  if (credential) {
    if (credential->oauth) {
      list.push_back({"Authorization", "Bearer " + credential->secret});
    } else {
      list.push_back({"x-api-key", credential->secret});
    }
  }
  list.push_back({"anthropic-version", std::string(anthropic_version)});
  // Added before the merge, so a profile's content-type replaces this value instead of adding a
  // second header.
  list.push_back({"content-type", "application/json"});
  return merge_profile_headers(std::move(list), profile_headers);
}

}  // namespace brelm::llm
