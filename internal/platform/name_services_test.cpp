#include "internal/platform/name_services.h"

#include <gtest/gtest.h>

#include <string>

namespace tessaron::platform {
namespace {

TEST(BuiltInServices, KeepsFilesAndDnsWithTheirActionsInOrder) {
  struct Case {
    const char* line;
    const char* want;
  };
  const Case cases[] = {
      {" files dns", "files dns"},
      {"files myhostname", "files"},
      // Debian with systemd-resolved and Avahi.
      {"\tfiles mdns4_minimal [NOTFOUND=return] resolve [!UNAVAIL=return] dns myhostname",
       "files dns"},
      // The actions of a kept service stay with it, also written with blanks.
      {"files [NOTFOUND=return] dns", "files [NOTFOUND=return] dns"},
      {"dns [ !UNAVAIL = return ] files", "dns [ !UNAVAIL = return ] files"},
      {"dns[!UNAVAIL=return]files", "dns [!UNAVAIL=return] files"},
      // Order is the machine's.
      {"dns files", "dns files"},
      // Fedora's passwd line; a comment after the services.
      {"sss files systemd   # from profile", "files"},
      // Nothing built in: the fallback.
      {"resolve [!UNAVAIL=return] myhostname", "files dns"},
      {"", "files dns"},
      // An action item that never closes is kept with its service, not lost.
      {"files [NOTFOUND=return", "files [NOTFOUND=return"},
      // Service names are case-sensitive to the C library too.
      {"Files dns", "dns"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BuiltInServices(c.line, "files dns"), c.want) << "line: " << c.line;
  }
}

TEST(RestrictNameServices, MissingFileIsNoFailureAndUnreadableOneIs) {
  EXPECT_TRUE(RestrictNameServices("/nonexistent/nsswitch.conf").has_value());
  auto directory = RestrictNameServices("/");
  ASSERT_FALSE(directory.has_value());
  EXPECT_NE(directory.error().message().find("/"), std::string::npos);
}

}  // namespace
}  // namespace tessaron::platform
