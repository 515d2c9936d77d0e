#include "internal/base/url.h"

#include <gtest/gtest.h>

namespace tessaron::base {
namespace {

TEST(URLParse, Components) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    const char* hostname;
    const char* port;
    const char* path;
    const char* escapedPath;
    const char* opaque;
  } cases[] = {
      {"https://cp.example.com", "https", "cp.example.com", "cp.example.com", "", "", "", ""},
      {"HTTPS://CP.Example.com:8443/Base/", "https", "CP.Example.com:8443", "CP.Example.com",
       "8443", "/Base/", "/Base/", ""},
      {"http://[::1]:8080/x", "http", "[::1]:8080", "::1", "8080", "/x", "/x", ""},
      {"http://[::1]", "http", "[::1]", "::1", "", "", "", ""},
      {"http://[fe80::1%25eth0]:1/", "http", "[fe80::1%eth0]:1", "fe80::1%eth0", "1", "/", "/", ""},
      {"http://127.0.0.1:80", "http", "127.0.0.1:80", "127.0.0.1", "80", "", "", ""},
      {"https://h:/p", "https", "h:", "h", "", "/p", "/p", ""},
      {"https://h/a%2Fb%20c/d?q=1#frag", "https", "h", "h", "", "/a/b c/d", "/a%2Fb%20c/d", ""},
      {"https://b%C3%BCcher.example/", "https",
       "b\xC3\xBC"
       "cher.example",
       "b\xC3\xBC"
       "cher.example",
       "", "/", "/", ""},
      // No "//" after the scheme: opaque, no host.
      {"localhost:8080", "localhost", "", "", "", "", "", "8080"},
      {"https:example.com", "https", "", "", "", "", "", "example.com"},
      {"mailto:a@b", "mailto", "", "", "", "", "", "a@b"},
      // Three slashes: empty authority.
      {"https:///etc/passwd", "https", "", "", "", "/etc/passwd", "/etc/passwd", ""},
      // References without a scheme.
      {"/api/v1/tessaron/jobs/a%2Fb/reports", "", "", "", "", "/api/v1/tessaron/jobs/a/b/reports",
       "/api/v1/tessaron/jobs/a%2Fb/reports", ""},
      {"relative/path", "", "", "", "", "relative/path", "relative/path", ""},
      {"//host.example/p", "", "host.example", "host.example", "", "/p", "/p", ""},
      {"", "", "", "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = URL::Parse(c.text);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->scheme(), c.scheme);
    EXPECT_EQ(r->host(), c.host);
    EXPECT_EQ(r->hostname(), c.hostname);
    EXPECT_EQ(r->port(), c.port);
    EXPECT_EQ(r->path(), c.path);
    EXPECT_EQ(r->escapedPath(), c.escapedPath);
    EXPECT_EQ(r->opaque(), c.opaque);
  }
}

TEST(URLParse, QueryFragmentAndUser) {
  auto r = URL::Parse("https://user%40corp:p%3Ass@host.example/p?a=1&b=%zz#sec%20two");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->hasUser());
  EXPECT_EQ(r->username(), "user@corp");
  EXPECT_EQ(r->password(), "p:ss");
  EXPECT_EQ(r->host(), "host.example");
  EXPECT_EQ(r->rawQuery(), "a=1&b=%zz");
  EXPECT_EQ(r->fragment(), "sec two");

  struct Case {
    const char* text;
    bool hasUser;
    bool hasPassword;
  } users[] = {
      {"https://host/", false, false},
      {"https://u@host/", true, false},
      {"https://u:@host/", true, true},
      {"https://@host/", true, false},
      // The last "@" ends the user information.
      {"https://a@b@host/", true, false},
  };
  for (const auto& c : users) {
    auto u = URL::Parse(c.text);
    ASSERT_TRUE(u) << c.text;
    EXPECT_EQ(u->hasUser(), c.hasUser) << c.text;
    EXPECT_EQ(u->password().has_value(), c.hasPassword) << c.text;
    EXPECT_EQ(u->hostname(), "host") << c.text;
  }
}

TEST(URLParse, Failures) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"https://host/\n", "parse \"https://host/\\n\": invalid control character in URL"},
      {"https://ho st/", "parse \"https://ho st/\": invalid character \" \" in host name"},
      {"://host", "parse \"://host\": missing protocol scheme"},
      {"1host:80", "parse \"1host:80\": first path segment in URL cannot contain colon"},
      {"http://[::1/x", "parse \"http://[::1/x\": missing ']' in host"},
      {"http://[::1]x/", "parse \"http://[::1]x/\": invalid port \"x\" after host"},
      {"http://[::1]:8a/", "parse \"http://[::1]:8a/\": invalid port \":8a\" after host"},
      {"http://[not-v6]/", "parse \"http://[not-v6]/\": invalid IPv6 address \"not-v6\" in host"},
      {"http://host:port/", "parse \"http://host:port/\": invalid port \":port\" after host"},
      {"http://::1/", "parse \"http://::1/\": invalid character \":\" in host name"},
      {"http://a]b/", "parse \"http://a]b/\": invalid character \"]\" in host name"},
      {"https://h/%zz", "parse \"https://h/%zz\": invalid URL escape \"%zz\""},
      {"https://h/a%4", "parse \"https://h/a%4\": invalid URL escape \"%4\""},
      {"https://h/#%", "parse \"https://h/#%\": invalid URL escape \"%\""},
      // An escaped ASCII letter in a host name hides what the host is.
      {"https://%6cocalhost/", "parse \"https://%6cocalhost/\": invalid URL escape \"%6c\""},
      {"https://us er@h/", "parse \"https://us er@h/\": invalid userinfo"},
      {"https://u%zz@h/", "parse \"https://u%zz@h/\": invalid URL escape \"%zz\""},
  };
  for (const auto& c : cases) {
    auto r = URL::Parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(PathSegmentEscape, KeepsOnlySafeCharacters) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"job-1_A.b~", "job-1_A.b~"}, {"a/b c", "a%2Fb%20c"},
      {"$&+:=@", "$&+:=@"},         {"?%;,!*'()#", "%3F%25%3B%2C%21%2A%27%28%29%23"},
      {"\xC3\xBC", "%C3%BC"},       {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PathSegmentEscape(c.in), c.want) << c.in;

  // Escaping and parsing round-trip through a path.
  auto r = URL::Parse("/jobs/" + PathSegmentEscape("a/b c?%") + "/reports");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path(), "/jobs/a/b c?%/reports");
}

}  // namespace
}  // namespace tessaron::base
