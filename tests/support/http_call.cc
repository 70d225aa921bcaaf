/*
 * Makes one blocking request with a libcurl easy handle and gathers the answer in an HttpReply.
 * While curl_easy_perform runs, curl hands header lines to collect_header and body bytes to
 * collect_body, both writing into the same local reply. The status is filled in only after a
 * successful transfer; on failure the body carries curl's error text instead.
 */
#include "tests/support/http_call.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

namespace brelm::testing {

// The comparison is exact and stored names are lower-cased, so pass "content-type", not
// "Content-Type"; of repeated headers the first wins.
std::optional<std::string> HttpReply::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return std::nullopt;
}

namespace {

size_t collect_body(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  // Any other count would make curl abort the transfer with a write error.
  return size * n;
}

size_t collect_header(char* data, size_t size, size_t n, void* out) {
  auto* reply = static_cast<HttpReply*>(out);
  std::string line(data, size * n);
  if (line.starts_with("HTTP/")) reply->headers.clear();  // a 100 Continue went before
  const std::size_t colon = line.find(':');
  // The blank line that ends the headers has no colon and is dropped here.
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    reply->headers.emplace_back(std::move(name), std::move(value));
  }
  return size * n;
}

}  // namespace

HttpReply http_call(const std::string& method, const std::string& url,
                    const std::vector<Header>& headers, const std::optional<std::string>& body) {
  HttpReply reply;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  // With HEAD set only as a custom method, curl would still wait for the body that Content-Length
  // announces.
  if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (body) {
    // curl keeps this pointer without copying, so `body` must outlive the perform; the explicit
    // size lets it hold zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  curl_slist* list = nullptr;
  for (const Header& h : headers) list = curl_slist_append(list, (h.name + ": " + h.value).c_str());
  if (body && std::none_of(headers.begin(), headers.end(), [](const Header& h) { return h.name == "Content-Type"; })) {
    list = curl_slist_append(list, "Content-Type:");  // curl's form type would mislead
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  // Only a hang trips this.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  const CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) reply.body = std::string("curl: ") + curl_easy_strerror(rc);
  return reply;
}

}  // namespace brelm::testing
