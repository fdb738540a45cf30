/*
 * Table-driven tests of label validation, Identity::Validate and URI rendering. The agent helper
 * fixes service "pel" and role "agent" so that most rows vary only the tenant and the id; the
 * other rows use aggregate order tenant, service, role, id. The Validate cases compare the whole
 * error text, which pins both the field order and the quoting of each value.
 */
#include "sdk/identity/identity.h"

#include <gtest/gtest.h>

namespace identity {
namespace {

Identity agent(std::string tenant, std::string id) {
  return Identity{
      .Tenant = std::move(tenant), .Service = "pel", .Role = "agent", .ID = std::move(id)};
}

// 63 bytes is the longest accepted label and 64 the first rejected length; the last row is built
// with an explicit length so its embedded NUL stays inside a three-byte label.
TEST(ValidLabel, AcceptsAndRejects) {
  struct Case {
    std::string label;
    bool valid;
  } cases[] = {
      {"a", true},
      {"1", true},
      {"a-b", true},
      {"a--b", true},
      {"0day", true},
      {std::string(63, 'x'), true},
      {std::string(64, 'x'), false},
      {"", false},
      {"-a", false},
      {"a-", false},
      {"-", false},
      {"A", false},
      {"a.b", false},
      {"a_b", false},
      {"a b", false},
      {"caf\xc3\xa9", false},
      {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validLabel(c.label), c.valid)
        << "label of " << c.label.size() << " bytes: " << c.label;
  }
}

// The quote, backslash and tab tenants pin how base::Quote escapes a value inside the message.
TEST(Validate, ReportsFirstInvalidFieldQuoted) {
  struct Case {
    Identity identity;
    std::string error;  // empty: valid
  } cases[] = {
      {agent("acme", "office-1"), ""},
      {{"acme", "pel", "service", "x"}, ""},
      {{"acme", "pel", "admin", "x"}, ""},
      {agent("", "office-1"), "identity: invalid tenant \"\""},
      {agent("Acme", "office-1"), "identity: invalid tenant \"Acme\""},
      {agent("a\"b", "x"), "identity: invalid tenant \"a\\\"b\""},
      {agent("a\\b", "x"), "identity: invalid tenant \"a\\\\b\""},
      {agent("a\tb", "x"), "identity: invalid tenant \"a\\tb\""},
      {{"acme", "p.l", "agent", "x"}, "identity: invalid service \"p.l\""},
      {{"acme", "pel", "Agent", "x"}, "identity: invalid role \"Agent\""},
      {{"acme", "pel", "", "x"}, "identity: invalid role \"\""},
      {agent("acme", "host_1"), "identity: invalid id \"host_1\""},
      {agent("acme", std::string(64, 'h')),
       "identity: invalid id \"" + std::string(64, 'h') + "\""},
      // Only the first failure is reported.
      {agent("-bad", "-bad-too"), "identity: invalid tenant \"-bad\""},
      {{"acme", "pel", "Agent", "BAD"}, "identity: invalid role \"Agent\""},
  };
  for (const Case& c : cases) {
    auto result = c.identity.Validate();
    if (c.error.empty()) {
      // gtest evaluates the streamed message only on failure, so error() is read only when result
      // actually holds an error.
      EXPECT_TRUE(result.has_value()) << result.error().text();
    } else {
      // ASSERT ends the whole test at the first case that unexpectedly succeeds, so the next line
      // never reads error() from a success.
      ASSERT_FALSE(result.has_value()) << c.error;
      EXPECT_EQ(result.error().text(), c.error);
    }
  }
}

// In the second check the tenant "A/B" adds a path segment and the empty service leaves an empty
// one, so the fields of an unvalidated identity cannot be recovered from its URI.
TEST(URI, SubstitutesLabelsUnderTrustDomain) {
  EXPECT_EQ(agent("acme", "office-1").URI(), "spiffe://olvenar.net/t/acme/pel/agent/office-1");
  // No validation and no escaping.
  EXPECT_EQ((Identity{"A/B", "", "x y", "?"}.URI()), "spiffe://olvenar.net/t/A/B//x y/?");
}

}  // namespace
}  // namespace identity
