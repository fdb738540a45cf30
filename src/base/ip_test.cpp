/*
 * Checks parsing, canonical text, equality across 4-byte and mapped forms, the family test and the
 * public test, each against a table of inputs and expected results. Each table loop streams the
 * input into its failure message so a failing case names itself.
 */
#include "base/ip.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace base {
namespace {

// Records a failure for unparseable text but returns the empty value, so the calling test keeps
// running.
IPAddress parsed(std::string_view text) {
  auto ip = IPAddress::Parse(text);
  EXPECT_TRUE(ip) << text;
  return ip.value_or(IPAddress());
}

TEST(IPAddress, ParsesStandardFormsIntoCanonicalText) {
  // Cases cover uppercase hex and leading zeros, the longest-run and first-run choices for "::",
  // single zero groups left uncompressed, mapped text printed as dotted IPv4, and dotted tails on
  // non-mapped values printed in hex.
  const std::pair<std::string, std::string> cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"::", "::"},
      {"::1", "::1"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:0db8:0000:0000:0001:0000:0000:0001", "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
      {"fe80::1", "fe80::1"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"::FFFF:c000:0201", "192.0.2.1"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"::1.2.3.4", "::102:304"},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
  };
  for (const auto& [text, canonical] : cases) {
    auto ip = IPAddress::Parse(text);
    ASSERT_TRUE(ip) << text;
    // Every parsed value is 16 bytes, IPv4 text included, since Parse stores the mapped form.
    EXPECT_EQ(ip->bytes().size(), 16u) << text;
    EXPECT_EQ(ip->String(), canonical) << text;
  }
}

TEST(IPAddress, RejectsEverythingElse) {
  // Cases include blanks, leading zeros, zone suffixes, brackets, hex IPv4, too many or too few
  // groups, and a "::" that would stand for no group.
  const char* cases[] = {
      "",
      " 192.0.2.1",
      "192.0.2.1 ",
      "192.0.2.1\n",
      "192.0.2.01",
      "01.0.2.1",
      "192.0.2",
      "192.0.2.1.5",
      "256.0.0.1",
      "1.2.3.-4",
      "1..2.3",
      "0x1.2.3.4",
      "1.2.3.4/24",
      "fe80::1%eth0",
      "::1%1",
      ":::",
      "1::2::3",
      "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7:8::",
      "1:2:3:4:5:6:7:8:",
      ":1::",
      "1:",
      "12345::",
      "g::1",
      "::ffff:1.2.3",
      "1:2:3:4:5:6:7:1.2.3.4",
      "::1.2.3.04",
      "[::1]",
      "1:2:3:4:5:6:7",
      "::1 ",
      "localhost",
  };
  for (const char* text : cases)
    EXPECT_FALSE(IPAddress::Parse(text)) << '"' << text << '"';
}

TEST(IPAddress, MappedFormIsTheIPv4Address) {
  IPAddress four = IPAddress::V4(203, 0, 113, 7);
  IPAddress mapped = parsed("::ffff:203.0.113.7");
  EXPECT_EQ(four.bytes().size(), 4u);
  EXPECT_EQ(four, mapped);
  EXPECT_EQ(four.String(), "203.0.113.7");
  // This value has the same last four bytes but lacks the 0xff prefix, so it is IPv6 and unequal.
  EXPECT_NE(four, parsed("::cb00:7107"));
  EXPECT_EQ(IPAddress().String(), "");
  // Five bytes is neither valid length, so FromBytes gives the empty value.
  EXPECT_TRUE(IPAddress::FromBytes(std::vector<std::uint8_t>(5)).empty());
}

TEST(IPAddress, IsFamily) {
  struct Case {
    IPAddress ip;
    bool v4;
    bool v6;
  };
  // The empty value belongs to neither family.
  const Case cases[] = {
      {IPAddress::V4(192, 0, 2, 1), true, false},
      {parsed("192.0.2.1"), true, false},
      {parsed("::ffff:192.0.2.1"), true, false},
      {parsed("2001:db8::1"), false, true},
      {parsed("::"), false, true},
      {IPAddress(), false, false},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(IsFamily(test.ip, 4), test.v4) << test.ip.String();
    EXPECT_EQ(IsFamily(test.ip, 6), test.v6) << test.ip.String();
  }
}

TEST(IPAddress, IsPublic) {
  const char* not_public[] = {
      "100.64.0.1",
      "100.127.255.254",
      "172.31.255.255",
      "169.254.1.1",
      "127.0.0.53",
      "224.0.0.1",
      "239.255.255.255",
      "255.255.255.255",
      "0.0.0.0",
      "10.0.0.1",
      "172.16.0.1",
      "192.168.1.10",
      "::",
      "::1",
      "fd00::1",
      "fc00::1",
      "fe80::1",
      "febf::1",
      "ff02::1",
      "::ffff:10.0.0.1",
      "::ffff:100.64.1.1",
      "::ffff:0.0.0.0",
  };
  const char* public_addresses[] = {
      "100.63.255.255", "100.128.0.1", "172.32.0.1",         "172.15.255.255", "192.0.2.1",
      "198.18.0.1",     "240.0.0.1",   "255.255.255.254",    "0.1.2.3",        "203.0.113.7",
      "2001:db8::1",    "fec0::1",     "::ffff:203.0.113.7", "::102:304",
  };
  for (const char* text : not_public)
    EXPECT_FALSE(IsPublic(parsed(text))) << text;
  for (const char* text : public_addresses)
    EXPECT_TRUE(IsPublic(parsed(text))) << text;
  EXPECT_FALSE(IsPublic(IPAddress()));
  EXPECT_TRUE(IsPublic(IPAddress::V4(203, 0, 113, 7)));
  EXPECT_FALSE(IsPublic(IPAddress::V4(100, 100, 0, 1)));
}

}  // namespace
}  // namespace base
