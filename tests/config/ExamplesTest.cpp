// The settings guide and its example files against the real readers: every
// key the readers know is in the guide, every key the examples use is
// known, and the examples read as a complete configuration.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include "netferry/config/Configuration.h"
#include "netferry/config/Filters.h"
#include "netferry/core/Activity.h"
#include "netferry/core/Helpers.h"
#include "platform/files/Files.h"
#include "platform/forms/Memo.h"
#include "tests/core/TempFolder.h"

namespace {

// Falls back to the current folder when NETFERRY_SOURCE_DIR is not set, so the tests then work
// only when started from the top of the source tree.
std::string SourceFile(const std::string& relative) {
  const char* root = std::getenv("NETFERRY_SOURCE_DIR");
  return std::string(root ? root : ".") + "/" + relative;
}

std::string Source(const std::string& relative) { return fixtures::ReadBytes(SourceFile(relative)); }

// Splits at LF and drops one CR before it, so "A\r\n\r\nB" gives "A", "" and "B". A final LF adds
// no empty line after it, and a CR alone does not end a line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

// The keys a file's lines use, found the way its reader finds them.
std::set<std::string> UsedKeys(const std::string& text, bool equalsSeparates) {
  std::set<std::string> keys;
  for (std::string line : Lines(text)) {
    // Only a ';' in the first column marks a comment here; a line with blanks before the ';' would
    // count as using the key ";".
    if (line.empty() || line[0] == ';') continue;
    // Only the first '=' is turned into a blank, which makes "HOST=h" yield HOST as its first
    // word. For the filter file this stays off, because there '=' belongs to the word: "FROM=x"
    // would come out as the unknown key FROM=X.
    if (const std::size_t eq = line.find('='); equalsSeparates && eq != std::string::npos) line[eq] = ' ';
    // Upper-casing lets an example write its keys in either case, and the set counts a repeated
    // key such as a second FROM once.
    keys.insert(UpperCase(ExtractWord(line, 1)));
  }
  return keys;
}

// The texts between back-quotes that the guide holds: it writes every key
// and macro as `KEY`.
std::set<std::string> GuideKeys() {
  std::set<std::string> keys;
  const std::string guide = Source("docs/SETTINGS.md");
  // Back-quotes are taken strictly in pairs, so a single stray one in the guide would shift each
  // later pair and make keys look missing. A fenced block does no harm: its six quotes form three
  // pairs, and the search goes on in step after it.
  for (std::size_t open = guide.find('`'); open != std::string::npos;) {
    const std::size_t close = guide.find('`', open + 1);
    if (close == std::string::npos) break;
    keys.insert(guide.substr(open + 1, close - open - 1));
    open = guide.find('`', close + 1);
  }
  return keys;
}

// Every $NAME$ of a text, upper-cased.
std::vector<std::string> Macros(const std::string& text) {
  // A vector and not a set, so that a macro used twice is counted twice by the test that checks
  // the number of uses.
  std::vector<std::string> macros;
  for (std::size_t open = text.find('$'); open != std::string::npos;) {
    const std::size_t close = text.find('$', open + 1);
    if (close == std::string::npos) break;
    macros.push_back(UpperCase(text.substr(open, close - open + 1)));
    // Searching on from behind the closing '$' keeps it from opening the next macro: "$A$ x $B$"
    // gives $A$ and $B$, not "$ x $".
    open = text.find('$', close + 1);
  }
  return macros;
}

TEST(SettingsGuideTest, NamesEveryKeyOfBothReaders) {
  const std::set<std::string> guide = GuideKeys();
  // Stops here with one clear message; otherwise an absent guide would report each key as missing.
  ASSERT_FALSE(guide.empty()) << "docs/SETTINGS.md not found under NETFERRY_SOURCE_DIR";
  for (const TConfigurationKey& key : ConfigurationKeys())
    EXPECT_TRUE(guide.count(std::string(key.Name))) << key.Name << " is missing from docs/SETTINGS.md";
  for (std::string_view key : FilterKeys())
    EXPECT_TRUE(guide.count(std::string(key))) << key << " is missing from docs/SETTINGS.md";
  for (const char* macro : {"$FILENAME$", "$FILESIZE$", "$VERSION$"})
    EXPECT_TRUE(guide.count(macro)) << macro << " is missing from docs/SETTINGS.md";
}

TEST(SettingsGuideTest, TheExamplesUseOnlyKeysTheReadersKnow) {
  std::set<std::string> known;
  for (const TConfigurationKey& key : ConfigurationKeys()) known.insert(std::string(key.Name));
  const std::set<std::string> ini = UsedKeys(Source("docs/examples/NETFERRY.INI"), true);
  // The loop below passes on an empty set, so this makes sure that the example was really found
  // and holds more than 20 different keys.
  ASSERT_GT(ini.size(), 20u);
  for (const std::string& key : ini) EXPECT_TRUE(known.count(key)) << "unknown key in NETFERRY.INI: " << key;

  std::set<std::string> filterKeys;
  for (std::string_view key : FilterKeys()) filterKeys.insert(std::string(key));
  const std::set<std::string> flt = UsedKeys(Source("docs/examples/NETFERRY.FLT"), false);
  ASSERT_FALSE(flt.empty());
  for (const std::string& key : flt) EXPECT_TRUE(filterKeys.count(key)) << "unknown key in NETFERRY.FLT: " << key;

  const std::vector<std::string> macros = Macros(Source("docs/examples/HEADER.TXT"));
  // Counts uses, not different names: the header example has to hold exactly three macros.
  EXPECT_EQ(macros.size(), 3u);
  for (const std::string& name : macros)
    EXPECT_TRUE(name == "$FILENAME$" || name == "$FILESIZE$" || name == "$VERSION$") << name;
}

// Copies both example files into a temporary folder under the names the readers look for, so that
// the test runs the real reading on them. The global Configuration is saved and put back around
// each test.
class ExampleSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Configuration;
    // Starts from the defaults, so that a value checked later cannot be left over from another
    // test.
    Configuration = TConfiguration();
    ConfigFileName = "NETFERRY.INI";
    BindActivityMemos(&send_, &get_);
    folder_.Write("NETFERRY.INI", Source("docs/examples/NETFERRY.INI"));
    // The filter file is named after the program file, not after ConfigFileName, so the example
    // has to be stored under the test program's own name. Only the file name is passed on, because
    // the folder adds its path itself.
    folder_.Write(platform::files::ExtractFileName(FilterFileName()), Source("docs/examples/NETFERRY.FLT"));
  }
  void TearDown() override {
    // The memos are members of this fixture and go away after TearDown, so the pointers to them
    // have to be dropped first.
    BindActivityMemos(nullptr, nullptr);
    // A limit of 0 means no limit; the example's LogSize of 50000 must not stay in force for later
    // tests.
    SetLogSizeLimit(0);
    Configuration = saved_;
  }
  TConfiguration saved_;
  TTempFolder folder_;
  platform::forms::TMemo send_{"SendActivity"};
  platform::forms::TMemo get_{"GetActivity"};
};

TEST_F(ExampleSetTest, ReadsAsACompleteConfigurationOfBothSides) {
  ASSERT_TRUE(ReadConfiguration(TSide::Send)) << testing::PrintToString(send_.Lines());
  // A reference, not a copy: the checks after the second reading see the receive side's values
  // through the same name.
  const TConfiguration& c = Configuration;
  EXPECT_EQ(c.Host, "smtp.provider.example");
  EXPECT_EQ(c.SmtpPort, 587);
  EXPECT_EQ(c.SmtpTls, TTlsMode::Upgrade);
  EXPECT_EQ(c.SmtpUser, "fido@provider.example");
  EXPECT_EQ(c.OurZone, 2);
  EXPECT_EQ(c.OutboundDir, "/SRV/FIDO/OUT");
  EXPECT_EQ(c.FlowRemapFrom, "D:\\FILES\\");
  EXPECT_EQ(c.LogSize, 50000);
  ASSERT_EQ(c.RedirectCount, 4);
  EXPECT_EQ(c.Redirects[0].Address, "2:230/151.0");
  EXPECT_EQ(c.Redirects[1].Address, "2:230/152.7");
  EXPECT_EQ(c.Redirects[2].Address, "1:105/42.0");
  EXPECT_FALSE(c.Redirects[2].SendText);
  EXPECT_TRUE(c.Redirects[3].SendText);
  EXPECT_EQ(c.Redirects[3].Name, "A Reader");

  // Reads the same file again for the other side, into the same Configuration. The filter lists
  // checked below are filled by this reading only, since a send-side reading leaves them alone.
  ASSERT_TRUE(ReadConfiguration(TSide::Receive)) << testing::PrintToString(send_.Lines());
  EXPECT_EQ(c.PopUserName, "fido");
  EXPECT_EQ(c.PopPort, 995);
  EXPECT_EQ(c.PopTls, TTlsMode::Implicit);
  // The literal ends in one backslash, which the outbound folder above does not have.
  EXPECT_EQ(c.InboundDir, "/SRV/FIDO/IN\\");
  EXPECT_FALSE(c.FilterAll);
  EXPECT_EQ(c.XMailerFilters.Count, 1);
  EXPECT_EQ(c.FromFilters.Count, 2);
  EXPECT_EQ(c.ToFilters.Count, 1);
  EXPECT_EQ(c.SubjectFilters.Count, 1);
  // Entries count from 0, so this is the second FROM filter, held in upper case.
  EXPECT_EQ(c.FromFilters.Entries[1], "@EXAMPLE.COM");
}

}  // namespace
