// The registry module both programs share: string values only, no errors.
#include <gtest/gtest.h>

#include <string>

#include "platform/runtime/Settings.h"
#include "registry/Registry.h"
#include "tests/fixtures/TempDir.h"

using namespace platform;

namespace {

// Checks the string helpers laid over the registry calls: reading, writing and deleting by root,
// path and name. The fixture gives each of its tests a fresh store folder and puts the former
// RegistryDir back afterwards. The tests judge writes and deletes by reading back. An empty result
// can mean an empty value, a missing one, another type, an unknown root or a failed write, so
// callers cannot tell these apart.
class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Settings().RegistryDir;
    Settings().RegistryDir = dir_ / "reg";
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
  }
  void TearDown() override { Settings().RegistryDir = saved_; }
  fixtures::TTempDir dir_;
  std::string saved_;
};

TEST(StripNullsTest, CutsAtTheFirstNul) {
  // The explicit length 7 keeps the NUL and the tail in the string; built from the literal alone
  // it would already end after abc.
  EXPECT_EQ(StripNulls(std::string("abc\0def", 7)), "abc");
  EXPECT_EQ(StripNulls("abc"), "abc");
  EXPECT_EQ(StripNulls(std::string("\0", 1)), "");
  EXPECT_EQ(StripNulls(""), "");
}

TEST_F(ModuleTest, WrittenStringsReadBackAndCountNoNul) {
  RegWriteString(HKEY_LOCAL_MACHINE, "software\\x", "Haltbox", "C:\\haltbox\\haltbox.exe");
  EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, "SOFTWARE\\X", "haltbox"), "C:\\haltbox\\haltbox.exe");
  HKEY key = 0;
  ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "software\\x", &key), ERROR_SUCCESS);
  DWORD type = 0, size = 0;
  ASSERT_EQ(RegQueryValueExA(key, "Haltbox", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  // 3 for the drive part, 7 for the folder, 1 for the backslash and 11 for haltbox.exe make 22; a
  // stored terminator would make it 23.
  EXPECT_EQ(size, 22u);  // its length in characters
  EXPECT_EQ(RegQueryString(key, "Haltbox"), "C:\\haltbox\\haltbox.exe");
  RegCloseKey(key);
  RegWriteString(HKEY_LOCAL_MACHINE, "software\\x", "empty", "");
  EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, "software\\x", "empty"), "");
}

TEST_F(ModuleTest, WhatIsNoStringReadsEmpty) {
  HKEY key = 0;
  ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "k", &key), ERROR_SUCCESS);
  const uint8_t number[4] = {1, 0, 0, 0};
  RegSetValueExA(key, "number", 0, REG_DWORD, number, 4);
  // All five bytes are stored, the NUL among them; the cut to "ab" happens on reading.
  RegSetValueExA(key, "nul", 0, REG_SZ, reinterpret_cast<const uint8_t*>("ab\0cd"), 5);
  EXPECT_EQ(RegQueryString(key, "number"), "");
  EXPECT_EQ(RegQueryString(key, "nul"), "ab");
  EXPECT_EQ(RegQueryString(key, "missing"), "");
  RegCloseKey(key);
  EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, "no\\such\\key", "v"), "");
  // The root itself is unknown here, and that too reads as empty.
  EXPECT_EQ(RegReadString(0x4711, "k", "nul"), "");
}

TEST_F(ModuleTest, DeletesOfWhatIsNotThereDoNothing) {
  RegWriteString(HKEY_LOCAL_MACHINE, "run", "Haltbox", "x");
  RegWriteString(HKEY_LOCAL_MACHINE, "run", "Other", "y");
  RegDeleteValueName(HKEY_LOCAL_MACHINE, "run", "Haltbox");
  // The second delete finds no value and the third no key; neither may disturb Other, which is
  // read back below.
  RegDeleteValueName(HKEY_LOCAL_MACHINE, "run", "Haltbox");
  RegDeleteValueName(HKEY_LOCAL_MACHINE, "no\\key", "Haltbox");
  EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, "run", "Haltbox"), "");
  EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, "run", "Other"), "y");
  RegDeleteKeyName(HKEY_LOCAL_MACHINE, "run");
  RegDeleteKeyName(HKEY_LOCAL_MACHINE, "run");
  EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, "run", "Other"), "");
}

TEST_F(ModuleTest, AnUnwritableStoreFolderLosesNothingAndReportsNothing) {
  // A file where the store's folder should be: nothing can be written.
  Settings().RegistryDir = dir_ / "blocked";
  fixtures::WriteBytes(dir_ / "blocked", "a file");
  RegWriteString(HKEY_LOCAL_MACHINE, "k", "v", "x");
  EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, "k", "v"), "");
  EXPECT_EQ(fixtures::ReadBytes(dir_ / "blocked"), "a file");
}

}  // namespace
