// The library across the program/library boundary: its records, the phone
// book it reads, the loader's search.
#include <cstring>

#include "platform/dialup/Loader.h"
#include "platform/dialup/api/RasApi.h"
#include "tests/dialup/DialupFixture.h"

namespace {

// Loads the library through the loader for each test and calls it only by function pointers looked
// up by name, so records pass through the same exported interface a caller outside the library
// would use. The tests share no module: set-up loads one and tear-down frees whatever module holds
// by then.
class LibraryTest : public DialupTest {
 protected:
  void SetUp() override {
    DialupTest::SetUp();
    // A fatal failure here makes gtest skip the test body, so no test goes on to call through a
    // null module.
    module = platform::dialup::LoadLibrary("RASAPI32.DLL");
    ASSERT_NE(module, nullptr) << platform::dialup::LastLoadError();
  }
  void TearDown() override {
    // Released before the base class tears down, the reverse of the order in SetUp.
    platform::dialup::FreeLibrary(module);
    DialupTest::TearDown();
  }
  template <class T>
  T Function(const char* name) {
    // The cast is unchecked: T must match the exported function's real signature, or the call is
    // undefined. A name the library does not export gives a null pointer.
    return reinterpret_cast<T>(platform::dialup::GetProcAddress(module, name));
  }
  // The entry names the library lists; the result code in result.
  Lines_t EntryNames(uint32_t& result) {
    TRasEntryName entries[25] = {};
    // Only the first record carries the size; it tells the library which record layout the caller
    // was built with.
    entries[0].Size = RasEntryNameSize;
    uint32_t size = sizeof entries, count = 0;
    result = Function<TRasEnumEntries>("RasEnumEntriesA")(nullptr, nullptr, entries, &size, &count);
    Lines_t names;
    // Names are read only on success, because on a too small buffer count is the number needed,
    // not the number written: with 26 entries it would run past the 25 records here.
    for (uint32_t i = 0; result == 0 && i < count; ++i) names.emplace_back(entries[i].EntryName);
    return names;
  }
  platform::dialup::TModule module = nullptr;
};

TEST_F(LibraryTest, EveryFunctionTheProgramUsesIsThere) {
  for (const char* name : {"RasEnumEntriesA", "RasEnumConnectionsA", "RasGetEntryDialParamsA",
                           "RasSetEntryDialParamsA", "RasDialA", "RasHangUpA", "RasAttachHost"})
    EXPECT_NE(platform::dialup::GetProcAddress(module, name), nullptr) << name;
  // The lookup wants the exact exported name: without its final A it finds nothing.
  EXPECT_EQ(platform::dialup::GetProcAddress(module, "RasDial"), nullptr);
}

TEST_F(LibraryTest, ConnectionRecordsAreSteppedBySizeOnBothSides) {
  const std::string a = Unique("A"), b = Unique("Second link"), c = Unique("Third");
  WritePhonebook("[" + a + "]\nSimulate = online\nDevice = modem one\n[" + b + "]\nSimulate = online\n[" + c +
                 "]\nSimulate = online\n");
  const auto enumConnections = Function<TRasEnumConnections>("RasEnumConnectionsA");
  // Filled with a pattern: the library must write whole records.
  TRasConn records[10];
  std::memset(records, 0x5A, sizeof records);
  // The other records keep the pattern in their size fields, so the size checks below show that
  // the library fills those in itself.
  records[0].Size = RasConnSize;
  uint32_t size = 10 * RasConnSize, count = 0;
  ASSERT_EQ(enumConnections(records, &size, &count), 0u);
  ASSERT_EQ(count, 3u);
  // On return size is the number of bytes used, here three records out of the ten offered.
  EXPECT_EQ(size, 3 * RasConnSize);
  const Lines_t names{records[0].EntryName, records[1].EntryName, records[2].EntryName};
  EXPECT_EQ(names, (Lines_t{a, b, c}));
  EXPECT_STREQ(records[0].DeviceName, "modem one");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(records[i].Size, RasConnSize);
    EXPECT_NE(records[i].Handle, NoConnection);
  }
  EXPECT_NE(records[0].Handle, records[1].Handle);
  // Size is four bytes wide, so an untouched record reads as the fill byte four times over.
  EXPECT_EQ(records[3].Size, 0x5A5A5A5Au) << "nothing written past the last record";

  // A size field other than the record's, or too small a buffer.
  records[0].Size = 424;
  EXPECT_EQ(enumConnections(records, &size, &count), RasErrorInvalidSize);
  records[0].Size = RasConnSize;
  // Room for two records while three links are up: the call fails but still reports the bytes for
  // all three, so a caller can enlarge its buffer and ask again.
  size = 2 * RasConnSize;
  EXPECT_EQ(enumConnections(records, &size, &count), RasErrorBufferTooSmall);
  EXPECT_EQ(size, 3 * RasConnSize);
}

TEST_F(LibraryTest, ThePhoneBookIsReadWithItsBadInputLeftOut) {
  const std::string longest(256, 'L'), tooLong(257, 'T');
  struct Case {
    const char* Name;
    std::string Text;
    Lines_t Names;
  };
  // The strings with control or zero bytes are given explicit lengths; the one that begins with a
  // zero byte would otherwise be taken as empty. The last row shows that a repeated name is listed
  // once, and that an unclosed or empty header gives no entry.
  const Case cases[] = {
      {"keys outside a section and unknown keys", "Up = x\n[One]\nColour = blue\nSimulate = busy\n", {"One"}},
      {"blanks, comments, CR LF", "; c\r\n# c\r\n[  Two words  ]\r\nsimulate=busy\r\n", {"Two words"}},
      {"256 characters kept, 257 left out", "[" + longest + "]\n[" + tooLong + "]\n[Next]\n", {longest, "Next"}},
      {"control bytes in a name", std::string("[Bad\x01name]\n[Ok]\n[\x1b[2J]\n", 22), {"Ok"}},
      {"binary bytes", std::string("\0\xff\xfe[", 4) + "\n[Fine]\n\xff\xff\n", {"Fine"}},
      {"repeated name, no closing bracket", "[Same]\n[Same]\n[Open\n[]\n", {"Same"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    WritePhonebook(c.Text);
    // Starts as an error, so the zero expected below must come from the call. The module stays
    // loaded from row to row, so each call has to see the newly written phone book.
    uint32_t result = 1;
    EXPECT_EQ(EntryNames(result), c.Names);
    EXPECT_EQ(result, 0u);
  }
  // A folder is no phone book; neither is a missing file.
  platform::Settings().Phonebook = dir.Path();
  // The library takes the phone book's name from each load.
  platform::dialup::FreeLibrary(module);
  // Stored in module so that TearDown frees this load and not the one already released.
  module = platform::dialup::LoadLibrary("rasapi32.dll");
  uint32_t result = 0;
  EntryNames(result);
  EXPECT_EQ(result, RasErrorCannotOpenPhonebook);
}

TEST_F(LibraryTest, TwentySixEntriesDoNotFitTheProgramsBuffer) {
  std::string text;
  for (int i = 0; i < 26; ++i) text += "[E" + std::to_string(i) + "]\n";
  WritePhonebook(text);
  TRasEntryName entries[25] = {};
  entries[0].Size = RasEntryNameSize;
  uint32_t size = sizeof entries, count = 0;
  EXPECT_EQ(Function<TRasEnumEntries>("RasEnumEntriesA")(nullptr, nullptr, entries, &size, &count),
            RasErrorBufferTooSmall);
  // Even on failure count and size say what the whole list needs, one record more than the 25
  // offered.
  EXPECT_EQ(count, 26u);
  EXPECT_EQ(size, 26 * RasEntryNameSize);
}

TEST_F(LibraryTest, APasswordIsKeptInMemoryAndNeverHandedBack) {
  const std::string name = Unique("Secret");
  WritePhonebook("[" + name + "]\nUser = fred\nSimulate = connected\n");
  TRasDialParams params = {};
  params.Size = RasDialParamsSize;
  std::strcpy(params.EntryName, name.c_str());
  // Starts true, so the false expected next must have been written by the library.
  int32_t saved = 1;
  ASSERT_EQ(Function<TRasGetEntryDialParams>("RasGetEntryDialParamsA")(nullptr, &params, &saved), 0u);
  EXPECT_FALSE(saved);
  EXPECT_STREQ(params.UserName, "fred");
  std::strcpy(params.Password, "pa55word");
  ASSERT_EQ(Function<TRasSetEntryDialParams>("RasSetEntryDialParamsA")(nullptr, &params, 0), 0u);
  // Wiped first, since the password this test typed in would otherwise still be in the buffer and
  // look as if it had been handed back. The flag then says one is stored while the field stays
  // empty.
  std::memset(params.Password, 0, sizeof params.Password);
  ASSERT_EQ(Function<TRasGetEntryDialParams>("RasGetEntryDialParamsA")(nullptr, &params, &saved), 0u);
  EXPECT_TRUE(saved);
  EXPECT_STREQ(params.Password, "");
  // Nothing of it reached the disk beside the phone book.
  EXPECT_EQ(fixtures::ListNames(dir.Path()), Lines_t{"phonebook"});
  EXPECT_EQ(fixtures::ReadBytes(dir / "phonebook").find("pa55word"), std::string::npos);

  std::strcpy(params.EntryName, "Nobody");
  EXPECT_EQ(Function<TRasGetEntryDialParams>("RasGetEntryDialParamsA")(nullptr, &params, &saved),
            RasErrorEntryNotFound);
  // The entry name is still the unknown one, so getting the size error shows that the size is
  // checked before the name is looked up.
  params.Size = 1049;
  EXPECT_EQ(Function<TRasGetEntryDialParams>("RasGetEntryDialParamsA")(nullptr, &params, &saved),
            RasErrorInvalidSize);
}

// With the setting filled in, that path is the sole candidate. With it empty there are two, in
// order: a path beside the executable, then the bare file name for the system's own library
// search. Either way "RasApi32.DLL" turns into "librasapi32.so", whatever its case.
TEST(DialupLoader, TheLibraryIsLookedForWhereTheSettingsSay) {
  const platform::TPlatformSettings saved = platform::Settings();
  platform::Settings().DialupLibrary = "/opt/ras/librasapi32.so";
  EXPECT_EQ(platform::dialup::LibraryCandidates("rasapi32.dll"), Lines_t{"/opt/ras/librasapi32.so"});
  platform::Settings().DialupLibrary.clear();
  const Lines_t candidates = platform::dialup::LibraryCandidates("RasApi32.DLL");
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[1], "librasapi32.so");
  // Only the last part of the path is compared, as the folder depends on where the test program
  // was built.
  EXPECT_EQ(candidates[0].substr(candidates[0].rfind('/')), "/librasapi32.so");
  // Beside this executable: none here, so the library path is asked.
  EXPECT_EQ(platform::dialup::LoadLibrary("rasapi32.dll"), nullptr);
  EXPECT_NE(platform::dialup::LastLoadError(), "");
  platform::Settings() = saved;
}

}  // namespace
