// HEADER.TXT as it reaches the server: macros, control characters, dot
// lines, cuts, and the missing or broken file.
#include "netferry/sending/HeaderTemplate.h"
#include "netferry/sending/MailLayout.h"
#include "platform/runtime/RunError.h"
#include "tests/sending/ContentFixture.h"

TEST_F(ContentTest, TheTemplateWithItsMacrosControlCharactersAndDots) {
  struct TCase {
    std::string Line;    // as in HEADER.TXT
    std::string Sent;    // on the wire
    std::string Stored;  // once the server has taken off a stuffed dot
  } cases[] = {
      {"File: $filename$ ($FILESIZE$ bytes), again $FILENAME$", "File: ABC.ZIP (1234 bytes), again $FILENAME$",
       "File: ABC.ZIP (1234 bytes), again $FILENAME$"},
      {"Made by Netferry $Version$ $VERSION$", "Made by Netferry 2.00 $VERSION$", "Made by Netferry 2.00 $VERSION$"},
      {"$FILESIZE$$FILENAME$", "1234ABC.ZIP", "1234ABC.ZIP"},
      {"tab\there", "tabhere", "tabhere"},
      {".", "", ""},
      {"\t.", "", ""},
      {".hidden line", "..hidden line", ".hidden line"},
      // Control characters go first, so a macro they split still counts.
      {"$FILE\x01NAME$", "ABC.ZIP", "ABC.ZIP"},
      {"", "", ""},
      // Cut to 255 when read, to 253 when sent.
      {std::string(300, 'x'), std::string(253, 'x'), std::string(253, 'x')},
      {std::string(240, 'y') + "$FILENAME$", std::string(240, 'y') + "ABC.ZIP", std::string(240, 'y') + "ABC.ZIP"},
  };
  // CR LF, LF and CR all end a line; the last line has no end at all.
  std::string file;
  const char* ends[] = {"\r\n", "\n", "\r"};
  for (std::size_t i = 0; i < std::size(cases); ++i) file += cases[i].Line + ends[i % 3];
  file += "end";
  Write("HEADER.TXT", file);
  const TSendEntry entry = Entry(skListedFile, "C:\\FILES\\ABC.ZIP");
  const TLines lines = Deliver([&](TMailSession& s) { SendHeaderTemplate(s, entry, 1234); });
  ASSERT_EQ(lines.size(), std::size(cases) + 1);
  const TLines stored = Unstuffed(lines);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(lines[i], cases[i].Sent) << i;
    EXPECT_EQ(stored[i], cases[i].Stored) << i;
  }
  EXPECT_EQ(lines.back(), "end");
  EXPECT_FALSE(Has(Lines(true), "-- No header file defined"));
}

// The outbound packet is named in the text by its own name while its
// attachment goes under a random one; a file name is outside input and
// loses its control characters in the text too.
TEST_F(ContentTest, TheFileNameMacroNamesTheFileItself) {
  Write("HEADER.TXT", "Attached: $FILENAME$\r\n");
  Write("00E60096.OUT", std::string(10, 'p'));
  const TSendEntry packet = Entry(skPacket, At("00E60096.OUT"));
  TLines lines = Deliver([&](TMailSession& s) {
    SendHeaderTemplate(s, packet, 10);
    platform::files::TFile file;
    ASSERT_TRUE(file.Open(packet.Path, platform::files::TFile::fmRead));
    SendAttachment(s, file, packet, 1, nullptr);
  });
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Attached: 00E60096.OUT");
  EXPECT_EQ(lines[2].find("00E60096"), std::string::npos);
  EXPECT_TRUE(lines[2].ends_with(".PKT")) << lines[2];

  const TSendEntry odd = Entry(skListedFile, "C:\\IN\\A\x01" "B\r\n.\r\nC.ZIP");
  lines = Deliver([&](TMailSession& s) { SendHeaderTemplate(s, odd, 10); });
  EXPECT_EQ(lines, TLines{"Attached: AB.C.ZIP"});
}

TEST_F(ContentTest, WithoutAHeaderFileTheMailGoesOnWithoutTemplateText) {
  const TSendEntry entry = Entry(skListedFile, "C:\\FILES\\ABC.ZIP");
  TLines lines = Deliver([&](TMailSession& s) { SendHeaderTemplate(s, entry, 1); });
  EXPECT_EQ(lines, TLines{});
  EXPECT_TRUE(Has(Lines(true), "-- No header file defined"));

  // An empty file is a template without lines, not a missing one.
  Write("HEADER.TXT", "");
  lines = Deliver([&](TMailSession& s) { SendHeaderTemplate(s, entry, 1); });
  EXPECT_EQ(lines, TLines{});
  EXPECT_FALSE(Has(Lines(true), "-- No header file defined"));
}

TEST_F(ContentTest, AReadErrorInTheTemplateIsARunTimeError) {
  Write("HEADER.TXT", "line\r\n");
  platform::files::SetFault(At("HEADER.TXT"), platform::files::TFault::ReadFails);
  const TSendEntry entry = Entry(skListedFile, "C:\\FILES\\ABC.ZIP");
  int code = 0;
  const TLines lines = Deliver([&](TMailSession& s) {
    try {
      SendHeaderTemplate(s, entry, 1);
    } catch (const platform::ERunError& e) {
      code = e.Code;
    }
  });
  EXPECT_EQ(code, platform::reFileRead);
  EXPECT_EQ(lines, TLines{});
}

// The line as handed to the connection, before its cut to 253: a file name
// with control characters loses them, a stuffed line may reach 256.
TEST(TemplateLine, FillsInCleansAndStuffs) {
  EXPECT_EQ(TemplateLine("$filesize$ $FileName$ $VERSION$", "A\x01.ZIP", -5), "-5 A.ZIP 2.00");
  EXPECT_EQ(TemplateLine("\x02.", "N", 1), "");
  EXPECT_EQ(TemplateLine("$FILENAME$", ".", 1), "");
  EXPECT_EQ(TemplateLine(".$FILENAME$", "N", 1), "..N");
  const std::string stuffed = TemplateLine("." + std::string(254, 'z'), "N", 1);
  EXPECT_EQ(stuffed, ".." + std::string(254, 'z'));
  EXPECT_EQ(TextLine("\t..x\r"), "...x");
}
