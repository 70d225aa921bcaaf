// Which addresses and URLs web fetch refuses before anything connects.
#include "web_tools/address.h"

#include <gtest/gtest.h>

#include "web_tools/http_fetch.h"

namespace brelm::web_tools {
namespace {

namespace ip = boost::asio::ip;

TEST(AddressTest, PublicOrNot) {
  struct Case {
    const char* address;
    bool is_public;
  };
  const Case cases[] = {
      {"127.0.0.1", false},       {"10.1.2.3", false},       {"100.64.0.1", false},
      {"169.254.169.254", false}, {"192.0.0.9", false},      {"198.18.0.1", false},
      {"0.0.0.0", false},         {"172.16.0.1", false},     {"172.31.255.255", false},
      {"192.168.1.1", false},     {"192.0.2.1", false},      {"198.51.100.7", false},
      {"203.0.113.9", false},     {"224.0.0.1", false},      {"255.255.255.255", false},
      {"100.128.0.1", true},      {"198.20.0.1", true},      {"172.32.0.1", true},
      {"8.8.8.8", true},          {"::1", false},            {"::", false},
      {"fe80::1", false},         {"fd00::1", false},        {"::ffff:10.0.0.1", false},
      {"::ffff:8.8.8.8", true},   {"64:ff9b::a00:1", false}, {"64:ff9b::808:808", true},
      {"::10.0.0.1", false},      {"::8.8.8.8", false},      {"ff02::1", false},
      {"2001:db8::1", false},     {"2001::1", false},        {"2002::1", false},
      {"2001:4860::1", true},     {"2606:4700::1111", true},
  };
  for (const Case& c : cases) {
    // make_address throws on text it cannot parse, so a mistyped row fails the test instead of
    // passing as non-public.
    EXPECT_EQ(is_public_address(ip::make_address(c.address)), c.is_public) << c.address;
  }
}

TEST(AddressTest, OnePrivateAddressRefusesTheWholeHost) {
  // The public address comes first, so a filter that looked only at the first entry, or returned
  // just the public ones, would fail here.
  auto mixed = filter_addresses("example.test", {ip::make_address("93.184.216.34"),
                                                 ip::make_address("10.0.0.5")});
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error(),
            "URL hostname 'example.test' resolves to a non-public IP address \u2014 fetch denied "
            "(SSRF protection)");
  // An empty list needs its own refusal: a plain check that no address is private would hold for
  // it.
  auto none = filter_addresses("empty.test", {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "hostname 'empty.test' resolved to no addresses");
  auto good = filter_addresses("example.test", {ip::make_address("93.184.216.34")});
  ASSERT_TRUE(good);
  EXPECT_EQ(good->size(), 1u);
  // The widened scope of the tests admits loopback, and nothing else.
  EXPECT_TRUE(filter_addresses("localhost", {ip::make_address("127.0.0.1")},
                               AddressScope::kPublicAndLoopbackForTests));
  // The test scope must not open private ranges along with loopback.
  EXPECT_FALSE(filter_addresses("x", {ip::make_address("10.0.0.1")},
                                AddressScope::kPublicAndLoopbackForTests));
}

TEST(AddressTest, UrlChecks) {
  const std::string max_url = "http://example.com/" + std::string(2048 - 19, 'a');
  ASSERT_EQ(max_url.size(), 2048u);
  struct Case {
    std::string url;
    std::optional<std::string> error;
  };
  // An empty user name with a password still counts as credentials, and a bracketed IPv6 host
  // appears in the message without its brackets.
  const Case cases[] = {
      {max_url, std::nullopt},
      {max_url + "a", "URL exceeds the maximum length of 2048"},
      {"ftp://example.com/x", "unsupported URL scheme 'ftp' \u2014 only http/https allowed"},
      {"HTTPS://Example.com/", std::nullopt},
      {"http://user@example.com/", "credentials in URLs are not allowed"},
      {"http://:secret@example.com/", "credentials in URLs are not allowed"},
      {"http://127.0.0.1/", "URL host '127.0.0.1' is an internal/loopback/link-local address "
                            "\u2014 fetch denied (SSRF protection)"},
      {"http://[::1]:8080/", "URL host '::1' is an internal/loopback/link-local address \u2014 "
                             "fetch denied (SSRF protection)"},
      {"http://[::ffff:10.0.0.1]/", "URL host '::ffff:10.0.0.1' is an internal/loopback/"
                                    "link-local address \u2014 fetch denied (SSRF protection)"},
      {"http://169.254.169.254/latest/meta-data", "URL host '169.254.169.254' is an internal/"
                                                  "loopback/link-local address \u2014 fetch "
                                                  "denied (SSRF protection)"},
      {"http://100.128.0.1/", std::nullopt},
      {"http://[2001:4860::1]/", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = validate_fetch_url(c.url);
    if (c.error) {
      // ASSERT rather than EXPECT, because the next lines read r.error(), which exists only on a
      // refusal.
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error().kind, tools::WebError::Kind::kBackend);
      EXPECT_EQ(r.error().message, *c.error) << c.url;
    } else {
      // The streamed text is evaluated only when the check fails, so r.error() is not touched on
      // an accepted URL.
      EXPECT_TRUE(r) << c.url << ": " << r.error().message;
    }
  }
  auto bad = validate_fetch_url("not a url");
  ASSERT_FALSE(bad);
  // rfind with position 0 tests for a prefix; the parser's own wording after it is left open.
  EXPECT_EQ(bad.error().message.rfind("invalid URL 'not a url': ", 0), 0u) << bad.error().message;
  // Numeric hosts in other spellings are the same loopback address to the
  // parser that sends the request, so they are refused the same way.
  for (const char* spelled : {"http://2130706433/", "http://0x7f.0.0.1/", "http://127.1/"}) {
    auto r = validate_fetch_url(spelled);
    if (r) {
      // A parser that does not normalise them leaves a host name, which the
      // address filter then judges by the addresses it resolves to.
      EXPECT_FALSE(filter_addresses(r->host, {ip::make_address("127.0.0.1")})) << spelled;
    } else {
      // Only a fragment is compared, so the test does not fix which spelling of the host the
      // message repeats.
      EXPECT_NE(r.error().message.find("internal/loopback"), std::string::npos) << spelled;
    }
  }
}

TEST(AddressTest, RedirectGuard) {
  // One guard serves all the calls below, so its verdict must depend only on the attempt it is
  // given, not on earlier calls.
  auto guard = redirect_guard(5);
  auto follow = [&](std::string target, std::vector<std::string> previous) {
    return guard(http::RedirectAttempt{target, previous});
  };
  EXPECT_TRUE(follow("http://example.com/b", {"http://example.com/a"}));
  // Port 80 is the default for http, so writing it out does not change the origin.
  EXPECT_TRUE(follow("http://example.com:80/b", {"http://example.com/a"}));
  // A change of scheme alone makes another origin, even on the same host and path. The message
  // names the origin without the path.
  auto upgrade = follow("https://example.com/a", {"http://example.com/a"});
  ASSERT_FALSE(upgrade);
  EXPECT_EQ(upgrade.error(),
            "cross-origin redirect to https://example.com is not followed automatically; retry "
            "against that URL directly");
  EXPECT_FALSE(follow("http://other.example/", {"http://example.com/a"}));
  EXPECT_FALSE(follow("http://example.com:8080/", {"http://example.com/a"}));
  // This target is both cross-origin and internal; the refusal must mention the internal address,
  // not just advise a retry there.
  auto internal = follow("http://127.0.0.1/", {"http://example.com/a"});
  ASSERT_FALSE(internal);
  EXPECT_NE(internal.error().find("internal/loopback/link-local"), std::string::npos);
  // Five earlier URLs still pass and six do not. The entries are all the same, so a repeated URL
  // is no ground for refusal in itself.
  std::vector<std::string> five(5, "http://example.com/a");
  EXPECT_TRUE(follow("http://example.com/b", five));
  five.push_back("http://example.com/a");
  auto sixth = follow("http://example.com/b", five);
  ASSERT_FALSE(sixth);
  EXPECT_EQ(sixth.error(), "exceeded the maximum of 5 redirects");
}

TEST(AddressTest, ContentTypes) {
  struct Case {
    const char* content_type;
    std::optional<tools::BodyKind> kind;
    const char* charset;
  };
  // Type and parameter names match in any case, while the charset value keeps its case and loses
  // only quotes and surrounding spaces. A charset parameter with no value or an empty one is
  // passed over in favour of a later one, here latin1. SVG counts as text although other image
  // types have no kind.
  const Case cases[] = {
      {"Text/HTML; Charset=\"ISO-8859-1\"", tools::BodyKind::kHtml, "ISO-8859-1"},
      {"application/xhtml+xml", tools::BodyKind::kHtml, ""},
      {"application/ld+json", tools::BodyKind::kText, ""},
      {"image/svg+xml", tools::BodyKind::kText, ""},
      {"application/json; charset=utf-8", tools::BodyKind::kText, "utf-8"},
      {"text/plain; format=flowed; charset = koi8-r ; x=y", tools::BodyKind::kText, "koi8-r"},
      {"text/plain; charset; charset=\"\"; charset=latin1", tools::BodyKind::kText, "latin1"},
      {"image/png", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(body_kind_of(c.content_type), c.kind) << c.content_type;
    EXPECT_EQ(charset_label_of(c.content_type), c.charset) << c.content_type;
  }
}

}  // namespace
}  // namespace brelm::web_tools
