// The URL parser's browser rules, and what follows from them for credentials.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net_errors.h"
#include "url.h"
#include "url_parser.h"

using namespace cronet_curl;

namespace {

struct Canon {
  const char* base;  // nullptr: a request URL; else a Location resolved against it
  const char* in;
  const char* want;  // the canonical form; nullptr when refused
  int32_t error;     // the net error when refused
};

Canon ok(const char* base, const char* in, const char* want) { return {base, in, want, 0}; }
Canon bad(const char* base, const char* in, int32_t error) { return {base, in, nullptr, error}; }

class Canonical : public ::testing::TestWithParam<Canon> {};

TEST_P(Canonical, AsBrowsersParse) {
  const Canon& c = GetParam();
  std::string got;
  int32_t rc = c.base ? resolve_redirect(c.base, c.in, &got) : normalize_url(c.in, &got);
  if (!c.want) {
    EXPECT_EQ(rc, c.error) << c.in << " -> " << got;
    return;
  }
  ASSERT_EQ(rc, 0) << c.in;
  EXPECT_EQ(got, c.want) << c.in;
  std::string again;  // the canonical form is a fixed point
  ASSERT_EQ(normalize_url(got, &again), 0);
  EXPECT_EQ(again, got);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Canonical,
    ::testing::Values(
        // A backslash ends the authority: what follows is the path.
        ok(nullptr, "http://127.0.0.1:81\\@127.0.0.2:82/a", "http://127.0.0.1:81/@127.0.0.2:82/a"),
        ok(nullptr, "https://h\\a\\b?c\\d", "https://h/a/b?c\\d"),
        ok(nullptr, "http://u\\@h/", "http://u/@h/"),
        // Missing or extra slashes after the scheme.
        ok(nullptr, "http:/h/c", "http://h/c"), ok(nullptr, "http:h", "http://h/"),
        ok(nullptr, "http:///h///x", "http://h///x"), ok(nullptr, "http:\\\\h\\x", "http://h/x"),
        // ... and against a base of the same scheme, a path there.
        ok("http://127.0.0.1:81/p", "http:/127.0.0.2:82/c", "http://127.0.0.1:81/127.0.0.2:82/c"),
        ok("http://h/d/x", "http:y", "http://h/d/y"), ok("https://h/p", "http:/x/c", "http://x/c"),
        ok("http://h/d/x", "\\\\o\\z", "http://o/z"),
        ok("http://h/d/x", "//other:81/z", "http://other:81/z"),
        ok("http://h/d/x?q=1", "y", "http://h/d/y"), ok("http://h/d/x?q=1", "", "http://h/d/x?q=1"),
        // Userinfo: the last '@' ends it, the first ':' splits it.
        ok(nullptr, "http://a@b@h/", "http://a%40b@h/"),
        ok(nullptr, "http://a:b:c@h/", "http://a:b%3Ac@h/"),
        ok(nullptr, "http://u s:p|w@h/", "http://u%20s:p%7Cw@h/"),
        ok(nullptr, "http://:@h/", "http://h/"), bad(nullptr, "http://user@/x", kErrInvalidUrl),
        // IPv4 in every form a browser reads.
        ok(nullptr, "http://0x7f.1/", "http://127.0.0.1/"),
        ok(nullptr, "http://0177.0.0.1/", "http://127.0.0.1/"),
        ok(nullptr, "http://127.1/", "http://127.0.0.1/"),
        ok(nullptr, "http://2130706433/", "http://127.0.0.1/"),
        ok(nullptr, "http://1.0x100/", "http://1.0.1.0/"),
        ok(nullptr, "http://127.0.0.1./", "http://127.0.0.1/"),
        bad(nullptr, "http://1.2.3.256/", kErrInvalidUrl),
        bad(nullptr, "http://1.2.3.4.5/", kErrInvalidUrl),
        bad(nullptr, "http://foo.09/", kErrInvalidUrl),
        bad(nullptr, "http://4294967296/", kErrInvalidUrl),
        // IPv6, compressed.
        ok(nullptr, "http://[0:0:0:0:0:0:0:1]:80/", "http://[::1]/"),
        ok(nullptr, "http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"),
        ok(nullptr, "http://[1:0:2:0:3:0:4:0]/", "http://[1:0:2:0:3:0:4:0]/"),
        ok(nullptr, "http://[::FFFF:1.2.3.4]/", "http://[::ffff:102:304]/"),
        bad(nullptr, "http://[::1/", kErrInvalidUrl),
        bad(nullptr, "http://[1::2::3]/", kErrInvalidUrl),
        // Domains: lower case, IDNA, percent-decoded, forbidden code points refused.
        ok(nullptr, "HTTP://EXAMPLE.com/", "http://example.com/"),
        ok(nullptr,
           "http://B\xC3\x9C"
           "CHER.de/",
           "http://xn--bcher-kva.de/"),
        ok(nullptr, "http://XN--BCHER-KVA.de/", "http://xn--bcher-kva.de/"),
        ok(nullptr, "http://fa\xC3\x9F.de/", "http://xn--fa-hia.de/"),
        ok(nullptr,
           "http://a\xE3\x80\x82"
           "b/",
           "http://a.b/"),
        ok(nullptr, "http://%41.com/", "http://a.com/"),
        bad(nullptr, "http://a%2Fb/", kErrInvalidUrl),
        bad(nullptr, "http://ex%00ample/", kErrInvalidUrl),
        bad(nullptr, "http://a<b/", kErrInvalidUrl), bad(nullptr, "http://a^b/", kErrInvalidUrl),
        bad(nullptr, "http://xn--a/", kErrInvalidUrl),
        // Ports: default ones dropped, range checked.
        ok(nullptr, "https://h:443/", "https://h/"), ok(nullptr, "http://h:0080/", "http://h/"),
        ok(nullptr, "https://h:80/", "https://h:80/"), ok(nullptr, "http://h:/", "http://h/"),
        bad(nullptr, "http://h:65536/", kErrInvalidUrl),
        bad(nullptr, "http://h:8a/", kErrInvalidUrl),
        // Dot segments, %2e forms too.
        ok(nullptr, "http://h/a/./b/../c/%2e%2E/d", "http://h/a/d"),
        ok(nullptr, "http://h/a/.%2e", "http://h/"), ok(nullptr, "http://h/../../x", "http://h/x"),
        ok("http://h/a/b/c", "../../../z?q", "http://h/z?q"),
        // Percent-encoding by component.
        ok(nullptr, "http://h/p^'?q='\"`{}#f\"`{}", "http://h/p%5E'?q=%27%22`{}#f%22%60{}"),
        ok(nullptr, "http://h/\xC3\xA9?\xC3\xA9", "http://h/%C3%A9?%C3%A9"),
        ok(nullptr, "http://h/%zz%41", "http://h/%zz%41"),
        // Schemes and non-URLs.
        bad(nullptr, "//h/x", kErrInvalidUrl), bad(nullptr, "ws://h/", kErrUnknownUrlScheme),
        bad(nullptr, "localhost:8080/x", kErrUnknownUrlScheme),
        bad("http://h/", "ftp://h/x", kErrUnsafeRedirect),
        bad("http://h/", "HTTPS://h:99999/", kErrInvalidRedirect),
        ok("http://h/q", "http:", "http://h/q"),
        bad("http://h/", "http://[", kErrInvalidRedirect)));

struct Creds {
  const char* url;
  const char* curl_url;
  const char* credentials;
  const char* authorization;
};

class Credentials : public ::testing::TestWithParam<Creds> {};

TEST_P(Credentials, LeaveTheUrlAndAreDecoded) {
  const Creds& c = GetParam();
  std::string canon, url, creds;
  ASSERT_EQ(normalize_url(c.url, &canon), 0);
  take_credentials(canon, &url, &creds);
  EXPECT_EQ(url, c.curl_url);
  EXPECT_EQ(creds, c.credentials);
  if (*c.credentials) {
    EXPECT_EQ(basic_authorization(creds), c.authorization);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Credentials,
    ::testing::Values(Creds{"http://h/x#f", "http://h/x#f", "", ""},
                      Creds{"http://user:pass@h:81/x", "http://h:81/x", "user:pass",
                            "Basic dXNlcjpwYXNz"},
                      Creds{"http://u%40x:p%3Aw@h/", "http://h/", "u@x:p:w", "Basic dUB4OnA6dw=="},
                      Creds{"http://a@b@h/", "http://h/", "a@b:", "Basic YUBiOg=="},
                      Creds{"http://:pw@h/", "http://h/", ":pw", "Basic OnB3"}));

struct Drop {
  const char* from;
  const char* to;
  const char* kept;  // names of the request headers that stay
};

class RedirectHeaders : public ::testing::TestWithParam<Drop> {};

TEST_P(RedirectHeaders, CredentialsStayWithTheirHost) {
  const Drop& c = GetParam();
  HeaderList h = {{"authorization", "Basic x"},
                  {"Proxy-Authorization", "Basic y"},
                  {"COOKIE", "a=1"},
                  {"X-Other", "1"}};
  drop_credential_headers(c.from, c.to, &h);
  std::string kept;
  for (const auto& kv : h) kept += (kept.empty() ? "" : ",") + kv.first;
  EXPECT_EQ(kept, c.kept) << c.from << " -> " << c.to;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RedirectHeaders,
    ::testing::Values(
        Drop{"http://h/a", "http://h/b", "authorization,Proxy-Authorization,COOKIE,X-Other"},
        Drop{"http://h/a", "http://H:80/b", "authorization,Proxy-Authorization,COOKIE,X-Other"},
        Drop{"http://h:81/a", "http://h:82/b", "Proxy-Authorization,COOKIE,X-Other"},
        Drop{"http://h/a", "https://h/b", "Proxy-Authorization,COOKIE,X-Other"},
        Drop{"http://h/a", "http://g/b", "X-Other"},
        Drop{"http://127.0.0.1/a", "http://127.0.0.2/b", "X-Other"}));

// Each thread keeps its last few results: inputs that were evicted, that
// differ from a kept one in a byte or in length, or that failed, must still
// get what the parser gives.
TEST(RecentUrls, AnswerAsTheParserDoes) {
  struct Case {
    std::string in;
    std::string want;  // "" when refused
    int32_t error;
    std::string curl_url;
    std::string credentials;
  };
  std::string long_path(3000, 'x');
  std::vector<Case> cases = {
      {"http://h/a", "http://h/a", 0, "http://h/a", ""},
      {"http://h/b", "http://h/b", 0, "http://h/b", ""},
      {"http://h/a?", "http://h/a?", 0, "http://h/a?", ""},
      {"HTTP://H/a", "http://h/a", 0, "http://h/a", ""},
      {"http://u:p@h/a", "http://u:p@h/a", 0, "http://h/a", "u:p"},
      {"http://u:q@h/a", "http://u:q@h/a", 0, "http://h/a", "u:q"},
      {"http://h:65536/", "", kErrInvalidUrl, "", ""},
      {"ftp://h/", "", kErrUnknownUrlScheme, "", ""},
      {"http://a=b/", "", kErrInvalidUrl, "", ""},
      {"https://h/" + long_path, "https://h/" + long_path, 0, "https://h/" + long_path, ""},
      {"https://h:443/c", "https://h/c", 0, "https://h/c", ""},
      {"http://h/d", "http://h/d", 0, "http://h/d", ""},
  };
  // More distinct inputs than are kept, forwards, backwards, then each twice.
  std::vector<size_t> order;
  for (size_t i = 0; i < cases.size(); ++i) order.push_back(i);
  for (size_t i = cases.size(); i-- > 0;) order.push_back(i);
  for (size_t i = 0; i < cases.size(); ++i) order.insert(order.end(), {i, i});
  for (size_t i : order) {
    const Case& c = cases[i];
    std::string got = "untouched";
    int32_t rc = normalize_url(c.in, &got);
    if (c.want.empty()) {
      EXPECT_EQ(rc, c.error) << c.in;
      EXPECT_EQ(got, "untouched") << c.in;
      continue;
    }
    ASSERT_EQ(rc, 0) << c.in;
    EXPECT_EQ(got, c.want);
    std::string url, creds = "stale";
    take_credentials(got, &url, &creds);
    EXPECT_EQ(url, c.curl_url);
    EXPECT_EQ(creds, c.credentials);
  }
}

TEST(BasicChallenge, OnlyABasicSchemeCounts) {
  struct {
    const char* value;
    bool basic;
  } cases[] = {
      {"Basic realm=\"x\"", true},
      {"basic", true},
      {"Negotiate, Basic realm=x", true},
      {"Bearer realm=\"a\", error=\"basic\"", false},
      {"Digest realm=\"x\", nonce=\"y\"", false},
      {"Basicx realm=x", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(offers_basic_auth({{"WWW-Authenticate", c.value}}), c.basic) << c.value;
  EXPECT_FALSE(offers_basic_auth({{"Proxy-Authenticate", "Basic realm=x"}}));
}

}  // namespace
