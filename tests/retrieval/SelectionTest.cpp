// Which mails are taken: the filter lists against the first header lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netferry/config/Configuration.h"
#include "netferry/retrieval/Selection.h"

namespace {

// Filter-file lines, key and upper-case value ("FROM FIDO", "@ALL").
void Install(const std::vector<std::string>& filters) {
  // The filters are global, so each call starts from none; Install({}) therefore also serves as
  // the clean-up.
  Configuration.FilterAll = false;
  for (TFilterList* list : {&Configuration.XMailerFilters, &Configuration.FromFilters, &Configuration.ToFilters,
                            &Configuration.SubjectFilters})
    list->Clear();
  for (const std::string& line : filters) {
    // Only the first blank splits: "FROM FROM: SYSOP" gives the key FROM and the value "FROM:
    // SYSOP", and trailing blanks stay in the value. A bare "FROM" adds an empty entry that still
    // counts.
    const std::size_t blank = line.find(' ');
    const std::string key = line.substr(0, blank);
    const std::string value = blank == std::string::npos ? "" : line.substr(blank + 1);
    TFilterList* list = key == "XMAILER" ? &Configuration.XMailerFilters
                        : key == "FROM"  ? &Configuration.FromFilters
                        : key == "TO"    ? &Configuration.ToFilters
                        : key == "SUBJECT" ? &Configuration.SubjectFilters
                                           : nullptr;
    if (key == "@ALL") Configuration.FilterAll = true;
    if (list) list->Entries[list->Count++] = value;
  }
}

// Lines go in through Add because that is where they are folded to upper case, cut and limited in
// number.
THeaderLines Header(const std::vector<std::string>& lines) {
  THeaderLines header;
  for (const std::string& line : lines) header.Add(line);
  return header;
}

class SelectionTest : public ::testing::Test {
 protected:
  void TearDown() override { Install({}); }
};

TEST_F(SelectionTest, Cases) {
  // SYSOP stands only in the From line, ARCHIVE only in Cc and GATE@FIDO only in Reply-To, so a
  // case that looks for them under another kind can fail only because of the kind.
  const std::vector<std::string> mail = {
      "Return-Path: <bounce@list.example>",
      "Reply-To: Fido Gate <gate@fido.example>",
      "From: Sysop <sysop@fido.example>",
      "To: Node 2:2/20 <node@example.net>",
      "Cc: archive@example.net",
      "Subject: Mail for 2:2/20 [pkt]",
      "X-Mailer: Netferry Mailer 2.00",
      "Date: Thu, 24 Dec 2026 12:00:00 +0000",
  };
  struct TCase {
    std::string what;
    std::vector<std::string> filters;
    std::vector<std::string> header;
    bool taken;
  };
  // Filters are given in upper case, as the match expects them; only the mail's side is folded. In
  // the last case the mail's ä stays as it is and so differs from the filter's Ä.
  const TCase cases[] = {
      {"@ALL takes any mail", {"@ALL"}, {}, true},
      {"no filter takes nothing", {}, mail, false},
      {"FROM in lower case in the mail", {"FROM FIDO"}, mail, true},
      {"FROM prefix itself counts", {"FROM FROM: SYSOP"}, mail, true},
      {"FROM not on Reply-To", {"FROM GATE@FIDO"}, mail, false},
      {"TO matches the To line", {"TO 2:2/20"}, mail, true},
      {"TO not on Cc", {"TO ARCHIVE"}, mail, false},
      {"SUBJECT", {"SUBJECT [PKT]"}, mail, true},
      {"XMAILER only on the X-Mailer line", {"XMAILER SYSOP"}, mail, false},
      {"XMAILER", {"XMAILER NETFERRY"}, mail, true},
      {"an empty entry never matches", {"FROM", "TO", "SUBJECT", "XMAILER"}, mail, false},
      {"an empty entry beside a matching one", {"FROM", "FROM SYSOP@"}, mail, true},
      {"trailing blanks stay part of the entry", {"FROM SYSOP@FIDO.EXAMPLE  "}, mail, false},
      {"the prefix must begin the line", {"TO NODE"}, {" To: node@example.net", "XTo: node@example.net"}, false},
      {"a kind without its colon is not that kind", {"TO NODE"}, {"To node@example.net"}, false},
      {"an entry of another kind's list", {"SUBJECT SYSOP"}, mail, false},
      {"no header lines", {"FROM SYSOP"}, {}, false},
      {"letters only are folded", {"SUBJECT ÄRGER"}, {"Subject: äRGER"}, false},
  };
  for (const TCase& c : cases) {
    Install(c.filters);
    EXPECT_EQ(SelectMessage(Header(c.header)), c.taken) << c.what;
  }
}

TEST_F(SelectionTest, OnlyTheFirst25LinesOfAtMost128CharactersAreSeen) {
  Install({"FROM SYSOP", "SUBJECT TAIL"});
  // With 24 lines before it, From is the last line kept; one more in front makes it the 26th, and
  // it is dropped.
  std::vector<std::string> lines(24, "Received: by relay.example");
  lines.push_back("From: sysop@fido.example");  // the 25th line
  EXPECT_TRUE(SelectMessage(Header(lines)));
  lines.insert(lines.begin(), "Received: one more");
  EXPECT_FALSE(SelectMessage(Header(lines)));

  // "Subject: " is 9 characters and the x's are 119, together 128, so "tail" begins just past the
  // cut. The SUBJECT TAIL filter from above must then miss.
  const THeaderLines header = Header({"Subject: " + std::string(119, 'x') + "tail", "subject: mixed Case 1"});
  ASSERT_EQ(header.Count, 2);
  EXPECT_EQ(header.Lines[0], "SUBJECT: " + std::string(119, 'X'));
  EXPECT_EQ(header.Lines[1], "SUBJECT: MIXED CASE 1");
  EXPECT_FALSE(SelectMessage(header));
  // XT would match only across the cut, at the last x and the first letter of "tail".
  Install({"SUBJECT XT"});
  EXPECT_FALSE(SelectMessage(header)) << "cut at 128 characters, the tail is gone";

  // Lines past the limit are ignored: 30 go in, and the count stops at Max.
  THeaderLines full = Header(std::vector<std::string>(30, "a"));
  EXPECT_EQ(full.Count, THeaderLines::Max);
  full.Clear();
  EXPECT_EQ(full.Count, 0);
}

}  // namespace
