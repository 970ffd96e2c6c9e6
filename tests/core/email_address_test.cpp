// The one e-mail address parser: what parses, the address it gives, and the error of what does not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/email_address.h"

namespace {

// Each row goes through core::ParseEmailAddress by itself. Accepted text gives the bare address:
// outer blanks, display name and angle brackets go, while a quoted local part keeps its quotes and
// a domain literal its square brackets.
TEST(EmailAddress, GivesTheAddressOfOneMailbox) {
  struct Case {
    std::string text;
    std::string address;  // empty: refused with error
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"ann@example.org", "ann@example.org", ""},
           {"  ann@example.org ", "ann@example.org", ""},
           {"Ann Lee <ann@example.org>", "ann@example.org", ""},
           {"\"Lee, Ann\" <ann@example.org>", "ann@example.org", ""},
           {"<ann@example.org>", "ann@example.org", ""},
           {"John Q. Public <jqp@example.org>", "jqp@example.org", ""},
           {"\"ann lee\"@example.org", "\"ann lee\"@example.org", ""},
           {"first.last+tag@sub.example.org", "first.last+tag@sub.example.org", ""},
           {"ann@[192.0.2.1]", "ann@[192.0.2.1]", ""},
           {"Zoë <zoë@example.org>", "zoë@example.org", ""},
           {"", "", "mail: no address"},
           {"   ", "", "mail: empty display name"},
           {"ann", "", "mail: no angle-addr"},
           {"ann@", "", "mail: no angle-addr"},
           {"Ann <ann@>", "", "mail: invalid domain"},
           {"a..b@example.org", "", "mail: no angle-addr"},
           {"a@b.org, c@d.org", "", "mail: no angle-addr"},
           {"Ann <ann@example.org", "", "mail: unclosed angle-addr"},
           {"Ann <ann@example.org> x", "", "mail: expected single address, got \"x\""},
           {"Ann <annexample.org>", "", "mail: missing @ in addr-spec"},
           {"Ann <@example.org>", "", "mail: invalid string"},
           {"Ann <ann@[192.0.2.1>", "", "mail: unclosed domain-literal"},
           {"\"Ann <ann@example.org>", "", "mail: bad quoted-string"},
       }) {
    SCOPED_TRACE(c.text);
    auto got = core::ParseEmailAddress(c.text);
    if (c.address.empty()) {
      // Fatal, since reading the error needs a refused result.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
      EXPECT_EQ(got.error().kind, "mail");
    } else {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, c.address);
    }
  }
}

}  // namespace
