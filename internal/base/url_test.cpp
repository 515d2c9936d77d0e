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
    const char* escapedPath;
  } cases[] = {
      {"https://cp.example.com", "https", "cp.example.com", "cp.example.com", "", ""},
      {"HTTPS://CP.Example.com:8443/Base/", "https", "CP.Example.com:8443", "CP.Example.com",
       "8443", "/Base/"},
      {"http://[::1]:8080/x", "http", "[::1]:8080", "::1", "8080", "/x"},
      {"http://[::1]", "http", "[::1]", "::1", "", ""},
      {"http://[fe80::1%25eth0]:1/", "http", "[fe80::1%eth0]:1", "fe80::1%eth0", "1", "/"},
      // A zone may hold escaped brackets and colons: the literal ends at the last "]".
      {"http://[fe80::1%25a%5Db%3A2]:8/", "http", "[fe80::1%a]b:2]:8", "fe80::1%a]b:2", "8", "/"},
      {"http://[fe80::1%25%5D]", "http", "[fe80::1%]]", "fe80::1%]", "", ""},
      {"http://127.0.0.1:80", "http", "127.0.0.1:80", "127.0.0.1", "80", ""},
      {"https://h:/p", "https", "h:", "h", "", "/p"},
      {"https://h/a%2Fb%20c/d?q=1#frag", "https", "h", "h", "", "/a%2Fb%20c/d"},
      {"https://b%C3%BCcher.example/", "https",
       "b\xC3\xBC"
       "cher.example",
       "b\xC3\xBC"
       "cher.example",
       "", "/"},
      // User information is not part of the host.
      {"https://user%40corp:p%3Ass@host.example/p", "https", "host.example", "host.example", "",
       "/p"},
      {"https://a@b@host/", "https", "host", "host", "", "/"},
      // No "//" after the scheme: opaque, no host.
      {"localhost:8080", "localhost", "", "", "", ""},
      {"https:example.com", "https", "", "", "", ""},
      {"mailto:a@b", "mailto", "", "", "", ""},
      // Three slashes: empty authority.
      {"https:///etc/passwd", "https", "", "", "", "/etc/passwd"},
      // References without a scheme.
      {"/api/v1/tessaron/jobs/a%2Fb/reports", "", "", "", "",
       "/api/v1/tessaron/jobs/a%2Fb/reports"},
      {"relative/path", "", "", "", "", "relative/path"},
      {"//host.example/p", "", "host.example", "host.example", "", "/p"},
      {"///p", "", "", "", "", "///p"},
      {"", "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = URL::Parse(c.text);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->scheme(), c.scheme);
    EXPECT_EQ(r->host(), c.host);
    EXPECT_EQ(r->hostname(), c.hostname);
    EXPECT_EQ(r->port(), c.port);
    EXPECT_EQ(r->escapedPath(), c.escapedPath);
  }
}

TEST(URLParse, DecodedPathAndUserinfo) {
  struct Case {
    const char* text;
    const char* path;
    bool userinfo;
  } cases[] = {
      {"https://h/a%2Fb%20c/%2e%2E/d?q=%41", "/a/b c/../d", false},
      {"https://u@h/p", "/p", true},
      {"https://u:pw@h/p", "/p", true},
      {"https://@h/", "/", true},
      {"https://h", "", false},
      {"/rel%7Eative", "/rel~ative", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = URL::Parse(c.text);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->path(), c.path);
    EXPECT_EQ(r->hasUserinfo(), c.userinfo);
  }
}

TEST(RedactPassword, HidesOnlyThePassword) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"https://u:secret@host/p?q#f", "https://u:xxxxx@host/p?q#f"},
      {"https://u:@host/", "https://u:xxxxx@host/"},
      // The last "@" of the authority ends the user information.
      {"https://u:a@b@host/", "https://u:xxxxx@host/"},
      {"https://u@host/a:b@c", "https://u@host/a:b@c"},
      {"https://host/x:y@z", "https://host/x:y@z"},
      {"https://host?u:p@h", "https://host?u:p@h"},
      {"https://host/", "https://host/"},
      {"not a url", "not a url"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactPassword(c.text), c.want) << c.text;
}

TEST(IsLocalHostName, OnlyTheExactNames) {
  for (const char* name : {"localhost", "127.0.0.1", "::1"}) EXPECT_TRUE(IsLocalHostName(name));
  for (const char* name : {"LOCALHOST", "127.0.0.2", "[::1]", "localhost.", "0:0:0:0:0:0:0:1", ""})
    EXPECT_FALSE(IsLocalHostName(name)) << name;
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

  // An escaped segment parses as one piece of a path.
  auto r = URL::Parse("/jobs/" + PathSegmentEscape("a/b c?%") + "/reports");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->escapedPath(), "/jobs/a%2Fb%20c%3F%25/reports");
}

}  // namespace
}  // namespace tessaron::base
