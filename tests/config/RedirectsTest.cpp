/*
 * Checks the redirect table and the address arithmetic built on it. AddRedirect parses one
 * REDIRECT line into the global Configuration, using the zone and the SendText switch in force at
 * that moment; FindRedirect looks an address up by its text, and OutboundBaseName turns an address
 * into a path below the outbound folder. Settings must therefore be in place before the call that
 * uses them. Number parts that cannot be read raise EConvertError.
 */
#include <gtest/gtest.h>

#include <string>

#include "netferry/config/Configuration.h"
#include "netferry/config/Redirects.h"

namespace {

// The table and the settings are shared through the global Configuration, so each test starts and
// ends with a fresh one.
class Redirects : public ::testing::Test {
 protected:
  void SetUp() override { Configuration = TConfiguration(); }
  void TearDown() override { Configuration = TConfiguration(); }
};

}  // namespace

TEST_F(Redirects, AddressesAreMadeCanonicalWithTheZoneInForce) {
  struct Case {
    uint16_t ourZone;
    const char* line;
    const char* address;
  };
  // An address without a colon gets our zone in front, and one without a dot gets ".0" at its end,
  // even behind a domain. With zone 2, "230/150" becomes "2:230/150" and then "2:230/150.0". In
  // the first long row the prefix makes 32 characters, the cut to 30 drops "/9", and no room is
  // left for ".0"; the last row has 29, so only the dot fits.
  const Case cases[] = {
      {0, "REDIRECT 2:230/150 a@b", "2:230/150.0"},
      {2, "REDIRECT 230/150 a@b", "2:230/150.0"},
      {0, "REDIRECT 230/150 a@b", "0:230/150.0"},
      {2, "REDIRECT 2:230/150.3 a@b", "2:230/150.3"},
      {2, "REDIRECT 2:230/150.0@fidonet a@b", "2:230/150.0@fidonet"},
      {2, "REDIRECT 2:230/150@fidonet a@b", "2:230/150@fidonet.0"},
      {2, "REDIRECT 150 a@b", "2:150.0"},
      {65535, "REDIRECT 1/1 a@b", "65535:1/1.0"},
      // Cut to 30 at each step: the zone prefix and the ".0" may fall off.
      {2, "REDIRECT 1234567890123456789012345678/9 a@b", "2:1234567890123456789012345678"},
      {0, "REDIRECT 1:2345678901234567890123456789/0 a@b", "1:2345678901234567890123456789"},
      {0, "REDIRECT 1:234567890123456789012345678 a@b", "1:234567890123456789012345678."},
  };
  for (const Case& c : cases) {
    // Empties the table, so that the new entry is the first one and the count is 1.
    Configuration = TConfiguration();
    Configuration.OurZone = c.ourZone;
    AddRedirect(c.line);
    ASSERT_EQ(Configuration.RedirectCount, 1) << c.line;
    EXPECT_EQ(Configuration.Redirects[0].Address, c.address) << c.line;
  }
}

TEST_F(Redirects, EmailNameAndSwitchOfOneLine) {
  struct Case {
    bool sendText;
    std::string line;
    std::string email, name;
  };
  // The name is the rest of the line after the e-mail word, with inner and trailing blanks kept.
  // Missing parts become empty texts and the entry is still added. The e-mail is cut to 80
  // characters, the name to 79.
  const Case cases[] = {
      {false, "REDIRECT 2:230/150 joe@example.org Joe  Q. Bloggs", "joe@example.org", "Joe  Q. Bloggs"},
      {true, "  REDIRECT   2:230/150   joe@example.org   Joe ", "joe@example.org", "Joe "},
      {false, "REDIRECT 2:230/150 joe@example.org", "joe@example.org", ""},
      {false, "REDIRECT 2:230/150", "", ""},
      {false, "REDIRECT", "", ""},
      {false, "REDIRECT 1:1/1 " + std::string(100, 'e') + " n", std::string(80, 'e'), "n"},
      {false, "REDIRECT 1:1/1 e " + std::string(100, 'n'), "e", std::string(79, 'n')},
  };
  for (const Case& c : cases) {
    Configuration = TConfiguration();
    // AddRedirect copies the switch into the entry, so it must be set before the line is added.
    Configuration.SendText = c.sendText;
    AddRedirect(c.line);
    ASSERT_EQ(Configuration.RedirectCount, 1) << c.line;
    const TRedirect& r = Configuration.Redirects[0];
    EXPECT_EQ(r.Email, c.email) << c.line;
    EXPECT_EQ(r.Name, c.name) << c.line;
    EXPECT_EQ(r.SendText, c.sendText) << c.line;
  }
}

TEST_F(Redirects, TableHoldsFiveHundredAndFindsTheFirstExactMatch) {
  // One line more than the table holds: the 501st is dropped without an error and the first 500
  // stay.
  for (int i = 1; i <= 501; ++i) AddRedirect("REDIRECT 2:1/" + std::to_string(i) + " n" + std::to_string(i) + "@x");
  EXPECT_EQ(Configuration.RedirectCount, 500);
  EXPECT_EQ(Configuration.Redirects[499].Address, "2:1/500.0");
  // The result counts from 1 and 0 means not found, so entry 1 is Redirects[0].
  EXPECT_EQ(FindRedirect("2:1/501.0"), 0);

  Configuration = TConfiguration();
  AddRedirect("REDIRECT 2:230/150 first@x");
  AddRedirect("REDIRECT 2:230/150.0@fidonet domain@x");
  AddRedirect("REDIRECT 2:230/150 second@x");
  // The third line has the same canonical address as the first; the earlier entry wins.
  EXPECT_EQ(FindRedirect("2:230/150.0"), 1);
  EXPECT_EQ(FindRedirect("2:230/150.0@fidonet"), 2);
  // Compared as texts: leading zeros and blanks make a different address.
  EXPECT_EQ(FindRedirect("2:230/0150.0"), 0);
  EXPECT_EQ(FindRedirect("2:230/150.0 "), 0);
  EXPECT_EQ(FindRedirect(""), 0);
}

TEST_F(Redirects, OutboundBaseNames) {
  struct Case {
    const char* address;
    const char* base;
  };
  // Net and node are four hex digits each: 230 is 00E6 and 150 is 0096. A zone other than ours
  // adds three hex digits to the folder, and a point other than 0 adds a .PNT folder. Numbers keep
  // their low 16 bits, so 70000 gives 1170 and point 65537 gives 1. Zones above 4095 give .000,
  // not their low digits. Stray characters inside a number are skipped: "15x0" reads as 150.
  const Case cases[] = {
      {"2:230/150.0", "C:\\BT\\OUT\\00E60096"},
      {"2:230/150.7", "C:\\BT\\OUT\\00E60096.PNT\\00000007"},
      {"1:105/42.0", "C:\\BT\\OUT.001\\0069002A"},
      {"2:230/150", "C:\\BT\\OUT\\00E60096"},
      {"230/150", "C:\\BT\\OUT\\00E60096"},
      {"150", "C:\\BT\\OUT\\00000096"},
      {"2:230/150.0@fidonet", "C:\\BT\\OUT\\00E60096"},
      {"2: 230/150", "C:\\BT\\OUT\\00E60096"},
      {"2:230/15x0", "C:\\BT\\OUT\\00E60096"},
      {"0:230/150.0", "C:\\BT\\OUT.000\\00E60096"},
      {"4095:1/1", "C:\\BT\\OUT.FFF\\00010001"},
      {"4096:1/1", "C:\\BT\\OUT.000\\00010001"},
      {"9999:1/1", "C:\\BT\\OUT.000\\00010001"},
      {"2:70000/65536.65537", "C:\\BT\\OUT\\11700000.PNT\\00000001"},
      {"2:0/0.0", "C:\\BT\\OUT\\00000000"},
      {"", ""},
      {"@fidonet", ""},
  };
  Configuration.OutboundDir = "C:\\BT\\OUT";
  Configuration.OurZone = 2;
  for (const Case& c : cases) EXPECT_EQ(OutboundBaseName(c.address), c.base) << c.address;
}

TEST_F(Redirects, OutboundBaseNameIsCutToEighty) {
  Configuration.OutboundDir = "C:\\" + std::string(72, 'A');
  Configuration.OurZone = 2;
  const std::string base = OutboundBaseName("2:1/1.5");
  // The folder has 75 characters and the full name 84, so the cut at 80 leaves "\0001" of the last
  // part.
  EXPECT_EQ(base, ("C:\\" + std::string(72, 'A') + "\\00010001").substr(0, 80));
  // Only the first 80 characters of the address are read.
  Configuration.OutboundDir = "OUT";
  // The ".5" stands behind 85 characters and is not seen, so the result has no point folder.
  EXPECT_EQ(OutboundBaseName("2:1/1" + std::string(80, ' ') + ".5"), "OUT\\00010001");
}

TEST_F(Redirects, UnreadablePartsAreConversionErrors) {
  struct Case {
    const char* address;
    const char* message;
  };
  // The message quotes what is left of the failing part, not the whole address: the letters of
  // "abc" are skipped, which leaves ''. Parts are split at the first separator, so a second one
  // stays in the text, as in '3:230'.
  const Case cases[] = {
      {":230/1", "'' is not a valid integer value"},
      {"230/150.", "'' is not a valid integer value"},
      {"2:abc/1", "'' is not a valid integer value"},
      {"2:230/", "'' is not a valid integer value"},
      {"2:230/99999999999", "'99999999999' is not a valid integer value"},
      {"99999999999:1/1", "'99999999999' is not a valid integer value"},
      {"2:230/150.1.2", "'1.2' is not a valid integer value"},
      {"2:230/150/3", "'150/3' is not a valid integer value"},
      {"2:3:230/1", "'3:230' is not a valid integer value"},
  };
  Configuration.OutboundDir = "C:\\BT\\OUT";
  Configuration.OurZone = 2;
  for (const Case& c : cases) {
    try {
      OutboundBaseName(c.address);
      // Reached only when nothing was thrown; the loop then goes on to the next case.
      ADD_FAILURE() << c.address << " was accepted";
    } catch (const EConvertError& e) {
      EXPECT_STREQ(e.what(), c.message) << c.address;
    }
  }
}

TEST(AddressText, HexWordRemoveCharsAndStrictNumbers) {
  EXPECT_EQ(HexWord(230), "00E6");
  EXPECT_EQ(HexWord(0), "0000");
  EXPECT_EQ(HexWord(0xABCD), "ABCD");
  EXPECT_EQ(HexWord(65535), "FFFF");

  EXPECT_EQ(RemoveChars("a\tb\r\nc", "\t\r\n"), "abc");
  EXPECT_EQ(RemoveChars("abc", ""), "abc");
  // The explicit lengths keep the NUL inside both texts; a plain literal would end at it.
  EXPECT_EQ(RemoveChars(std::string("a\0b", 3), std::string("\0", 1)), "ab");

  EXPECT_EQ(StrToInt("2"), 2);
  // The lowest int is written as a subtraction because 2147483648 itself does not fit an int.
  EXPECT_EQ(StrToInt("-2147483648"), -2147483647 - 1);
  EXPECT_EQ(StrToInt("+7"), 7);
  // The whole text must be a decimal number: blanks, hex and exponents are refused, and so is
  // 2147483648, one above the largest int.
  for (const char* bad : {"", "-", "2x", " 2", "2147483648", "1e3", "0x10"}) {
    try {
      StrToInt(bad);
      ADD_FAILURE() << bad << " was accepted";
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.what(), "'" + std::string(bad) + "' is not a valid integer value");
    }
  }
}
