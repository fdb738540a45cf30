// The lab's reading of address texts, which is its own (the C library's), not
// the agent's: the canonical text per family, the peer address and the public test.
#include "lab/names.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace lab {
namespace {

// Each case pairs a text and a family with the expected standard text or nullopt. The expected
// forms use lowercase hex, compress the longest zero run, and refuse IPv4 leading zeros.
TEST(LabNamesTest, CanonicalAddressPerFamily) {
  struct Case {
    std::string text;
    int family;
    std::optional<std::string> canonical;
  };
  const Case cases[] = {
      {"192.0.2.7", 4, "192.0.2.7"},
      {"0.0.0.0", 4, "0.0.0.0"},
      {"192.0.2.7", 6, std::nullopt},
      {"192.0.2.07", 4, std::nullopt},
      {" 192.0.2.7", 4, std::nullopt},
      {std::string("192.0.2.7\0", 10), 4, std::nullopt},
      {"2001:DB8:0:0::1", 6, "2001:db8::1"},
      {"2001:0db8:0000:0000:0001:0000:0000:0001", 6, "2001:db8::1:0:0:1"},
      {"1:0:0:2:0:0:3:4", 6, "1::2:0:0:3:4"},
      {"::", 6, "::"},
      {"::1", 6, "::1"},
      {"::1.2.3.4", 6, "::102:304"},
      {"::102:0", 6, "::102:0"},
      {"64:ff9b::192.0.2.33", 6, "64:ff9b::c000:221"},
      {"2001:db8::1", 4, std::nullopt},
      {"::ffff:192.0.2.1", 6, std::nullopt},
      {"::ffff:192.0.2.1", 4, std::nullopt},
      {"fe80::1%eth0", 6, std::nullopt},
      {"[::1]", 6, std::nullopt},
      {"1::2::3", 6, std::nullopt},
      {"", 4, std::nullopt},
      {"", 6, std::nullopt},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(CanonicalAddress(test.text, test.family), test.canonical)
        << test.text << " as IPv" << test.family;
  }
}

// PeerAddress turns a mapped text into IPv4 even though AddressFamily gives 0 for that same text.
// Text it cannot parse passes through unchanged.
TEST(LabNamesTest, PeerAddressAndFamily) {
  struct Case {
    std::string text;
    std::string peer;
    int family;  // of the text itself
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", 4},
      {"::ffff:127.0.0.1", "127.0.0.1", 0},
      {"::1", "::1", 6},
      {"2001:DB8::1", "2001:db8::1", 6},
      {"fe80::1%eth0", "fe80::1%eth0", 0},
      {"not an address", "not an address", 0},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(PeerAddress(test.text), test.peer) << test.text;
    EXPECT_EQ(AddressFamily(test.text), test.family) << test.text;
  }
}

TEST(LabNamesTest, IsPublic) {
  for (const char* text : {"203.0.113.7", "::ffff:203.0.113.7", "2001:db8::1"})
    EXPECT_TRUE(IsPublic(text)) << text;
  for (const char* text :
       {"127.0.0.1", "::1", "10.0.0.1", "100.64.0.1", "::ffff:10.0.0.1", "fe80::1", "", "x"})
    EXPECT_FALSE(IsPublic(text)) << text;
}

}  // namespace
}  // namespace lab
