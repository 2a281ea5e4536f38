// The file-backed registry store: keys and values as the programs call
// them, the store file's safety (torn, garbage, concurrent writers) and the
// autostart entries that follow the Run key.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/registry/Autostart.h"
#include "platform/registry/Registry.h"
#include "platform/runtime/Settings.h"
#include "tests/fixtures/TempDir.h"

using namespace platform;

namespace {

// Runs the registry calls against a store file in a temporary folder. Set creates or opens a key,
// writes one value and closes the handle, and Get opens the key anew and reads the value. Between
// the two, some tests replace the file's bytes, since reads have to follow what the file holds
// now. SetUp also moves the configuration folder, because writes to the Run key create autostart
// entries there.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Settings().RegistryDir;
    Settings().RegistryDir = dir_ / "reg";
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
  }
  void TearDown() override { Settings().RegistryDir = saved_; }

  // A failed ASSERT ends only this helper, not the test that called it. The size passed is
  // data.size(), so no terminating NUL is stored unless data contains one.
  static void Set(const char* path, const char* name, const std::string& data, DWORD type = REG_SZ) {
    HKEY key = 0;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, path, &key), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, name, 0, type, reinterpret_cast<const uint8_t*>(data.data()),
                             static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  // The value's bytes; "<none>" when it cannot be read.
  static std::string Get(const char* path, const char* name, DWORD* type = nullptr) {
    HKEY key = 0;
    if (RegOpenKeyA(HKEY_LOCAL_MACHINE, path, &key) != ERROR_SUCCESS) return "<none>";
    DWORD size = 0;
    std::string data = "<none>";
    if (RegQueryValueExA(key, name, nullptr, type, nullptr, &size) == ERROR_SUCCESS) {
      data.assign(size, '?');
      if (RegQueryValueExA(key, name, nullptr, type, reinterpret_cast<uint8_t*>(data.data()), &size) !=
          ERROR_SUCCESS)
        data = "<none>";
    }
    RegCloseKey(key);
    return data;
  }
  std::string StoreFile() const { return RegistryStoreFile(HKEY_LOCAL_MACHINE); }

  fixtures::TTempDir dir_;
  std::string saved_;
};

TEST_F(StoreTest, KeysAreFoundWhateverTheCaseAndKeepTheirOwn) {
  Set("Software\\Tamsel\\Haltbox", "Path", "C:\\haltbox\\haltbox.exe");
  EXPECT_EQ(Get("SOFTWARE\\tamsel\\HALTBOX", "path"), "C:\\haltbox\\haltbox.exe");
  // Leading, doubled and trailing backslashes do not count, so this is the same key.
  EXPECT_EQ(Get("\\software\\\\tamsel\\haltbox\\", "PATH"), "C:\\haltbox\\haltbox.exe");
  // A later write in other case changes the same value, not a second one.
  Set("SOFTWARE\\TAMSEL\\HALTBOX", "PATH", "new");
  EXPECT_EQ(Get("software\\tamsel\\haltbox", "Path"), "new");
  const std::string text = fixtures::ReadBytes(StoreFile());
  // The key keeps the spelling of its first write. The later write in capitals changed the value
  // but left no trace of its own spelling in the file.
  EXPECT_NE(text.find("K Software\\Tamsel\\Haltbox\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("TAMSEL"), std::string::npos) << text;
}

TEST_F(StoreTest, QueryGivesSizeTypeAndAsksForRoom) {
  // The literal is split because \045 would be read as one octal escape. The five bytes are 1, 2,
  // NUL, 4 and 5.
  Set("a\\b", "v", std::string("12\0" "45", 5));
  HKEY key = 0;
  ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "A\\B", &key), ERROR_SUCCESS);
  DWORD type = 0, size = 0;
  ASSERT_EQ(RegQueryValueExA(key, "v", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, 5u);  // the bytes as given, NUL included
  uint8_t small[3];
  size = sizeof small;
  // Three bytes of room are too few for five: the call fails but sets size to 5, so a caller can
  // come back with a large enough buffer.
  EXPECT_EQ(RegQueryValueExA(key, "v", nullptr, &type, small, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(RegQueryValueExA(key, "missing", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  // Once closed, a handle is refused by a second close and by a query alike.
  EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegQueryValueExA(key, "v", nullptr, &type, nullptr, &size), ERROR_INVALID_HANDLE);
  HKEY none = 0;
  EXPECT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "a\\c", &none), ERROR_FILE_NOT_FOUND);
  // An unknown root is an invalid handle, unlike a missing key below a valid root, which is
  // reported as not found.
  EXPECT_EQ(RegOpenKeyA(0x12345, "a", &none), ERROR_INVALID_HANDLE);
}

TEST_F(StoreTest, DeletingAKeyTakesEverythingBelowItAndValuesGoOneByOne) {
  Set("run", "one", "1");
  Set("run", "two", "2");
  Set("uninstall\\Tamsel Haltbox", "DisplayName", "Tamsel Haltbox");
  Set("uninstall\\Tamsel Haltbox\\deeper", "x", "y");
  HKEY key = 0;
  ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "RUN", &key), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueA(key, "ONE"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueA(key, "one"), ERROR_FILE_NOT_FOUND);
  RegCloseKey(key);
  EXPECT_EQ(Get("run", "one"), "<none>");
  EXPECT_EQ(Get("run", "two"), "2");
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "UNINSTALL\\tamsel haltbox"), ERROR_SUCCESS);
  EXPECT_EQ(Get("uninstall\\Tamsel Haltbox\\deeper", "x"), "<none>");
  // This key was never written itself; it exists as the parent of the deleted one and holds no
  // values, so there is nothing to read.
  EXPECT_EQ(Get("uninstall", "anything"), "<none>");
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "uninstall\\Tamsel Haltbox"), ERROR_FILE_NOT_FOUND);
  HKEY parent = 0;
  EXPECT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "uninstall", &parent), ERROR_SUCCESS);  // the parent stays
  RegCloseKey(parent);
}

TEST_F(StoreTest, AnyByteRoundTripsAndLongValuesAreKept) {
  // All 256 byte values, with NUL and line feed among them, and a name with blanks, = and %: the
  // store is a text file with line-based records, so such characters must not be taken for its own
  // syntax.
  std::string every;
  for (int c = 0; c < 256; ++c) every += static_cast<char>(c);
  Set("k", "name with blanks = and %", every, REG_BINARY);
  const std::string big(100 * 1024, 'x');
  Set("k", "big", big);
  DWORD type = 0;
  EXPECT_EQ(Get("k", "name with blanks = and %", &type), every);
  EXPECT_EQ(type, REG_BINARY);
  EXPECT_EQ(Get("k", "big"), big);
}

TEST_F(StoreTest, OverlongNamesAndDataAreRefusedAndTheStoreStays) {
  Set("k", "v", "kept");
  // Taken before the refused calls; at the end the file must still match it byte for byte.
  const std::string before = fixtures::ReadBytes(StoreFile());
  const std::string longPath(100 * 1024, 'p');
  HKEY key = 0;
  EXPECT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, longPath.c_str(), &key), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, longPath.c_str(), &key), ERROR_INVALID_PARAMETER);
  ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "k", &key), ERROR_SUCCESS);
  // One character over the limit is refused. The limit itself is not tried here, nor is that of
  // the data below.
  const std::string longName(MaxValueNameLength + 1, 'n');
  EXPECT_EQ(RegSetValueExA(key, longName.c_str(), 0, REG_SZ, reinterpret_cast<const uint8_t*>("x"), 1),
            ERROR_INVALID_PARAMETER);
  const std::string huge(MaxValueDataSize + 1, 'd');
  EXPECT_EQ(RegSetValueExA(key, "v", 0, REG_SZ, reinterpret_cast<const uint8_t*>(huge.data()),
                           static_cast<DWORD>(huge.size())),
            ERROR_INVALID_PARAMETER);
  RegCloseKey(key);
  EXPECT_EQ(fixtures::ReadBytes(StoreFile()), before);
}

TEST_F(StoreTest, TornOrForeignStoreReadsEmptyAndIsKeptAsideOnTheNextWrite) {
  Set("k", "v", "value");
  const std::string whole = fixtures::ReadBytes(StoreFile());
  const std::string cases[] = {
      whole.substr(0, whole.size() / 2),       // cut short
      whole.substr(0, whole.size() - 1),       // the last byte missing
      std::string(5000, '\xff'),               // garbage
      "",                                      // empty
  };
  for (const std::string& bad : cases) {
    SCOPED_TRACE(bad.size());
    fixtures::WriteBytes(StoreFile(), bad);
    EXPECT_EQ(Get("k", "v"), "<none>");
    // Reading a damaged store only yields nothing; it is the next write that moves the old file
    // aside and begins a new one. Every round leaves its own bad bytes under the same .damaged
    // name, so a later copy replaces the earlier one.
    Set("fresh", "v", "1");
    // The damaged bytes are still there, beside a whole new store.
    EXPECT_EQ(fixtures::ReadBytes(StoreFile() + ".damaged"), bad);
    EXPECT_EQ(Get("fresh", "v"), "1");
    // The old value stays gone: nothing is salvaged from the damaged file, not even from one that
    // lacks just its last byte.
    EXPECT_EQ(Get("k", "v"), "<none>");
  }
  // A whole store with one byte changed inside is no store either.
  std::string changed = fixtures::ReadBytes(StoreFile());
  // Skips the two characters "K " to turn fresh into Fresh. Key lookup ignores case, so the key
  // would still be found if the file were merely parsed; that it is not shows that the content is
  // checked as a whole.
  changed[changed.find("K fresh") + 2] = 'F';
  fixtures::WriteBytes(StoreFile(), changed);
  EXPECT_EQ(Get("fresh", "v"), "<none>");
}

TEST_F(StoreTest, AFolderInThePlaceOfTheStoreIsNeverLost) {
  fixtures::MakeDirs(StoreFile() + "/inside");
  EXPECT_EQ(Get("k", "v"), "<none>");
  Set("k", "v", "1");
  EXPECT_EQ(Get("k", "v"), "1");
  // The folder is moved aside with its content, and a store file takes its place.
  EXPECT_EQ(fixtures::ListNames(StoreFile() + ".damaged"), std::vector<std::string>{"inside"});
}

TEST_F(StoreTest, TwoProcessesWritingAtOnceLoseNoValue) {
  constexpr int PerWriter = 150;
  pid_t writers[2];
  for (int w = 0; w < 2; ++w) {
    // Both children write to the same key under different names, such as w0-17 and w1-17. If one
    // saved the file over a change of the other, a value would be missing from the count at the
    // end.
    writers[w] = ::fork();
    ASSERT_GE(writers[w], 0);
    if (writers[w] == 0) {
      for (int i = 0; i < PerWriter; ++i) {
        HKEY key = 0;
        const std::string name = "w" + std::to_string(w) + "-" + std::to_string(i);
        // A child leaves through _exit and so never runs on into the test runner. Its code names
        // the failed step, 2 for creating the key and 3 for setting the value, and the parent
        // prints the status.
        if (RegCreateKeyA(HKEY_LOCAL_MACHINE, "shared\\key", &key) != ERROR_SUCCESS) ::_exit(2);
        if (RegSetValueExA(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const uint8_t*>(name.data()),
                           static_cast<DWORD>(name.size())) != ERROR_SUCCESS)
          ::_exit(3);
        RegCloseKey(key);
      }
      ::_exit(0);
    }
  }
  for (pid_t pid : writers) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  int found = 0;
  for (int w = 0; w < 2; ++w)
    for (int i = 0; i < PerWriter; ++i) {
      const std::string name = "w" + std::to_string(w) + "-" + std::to_string(i);
      found += Get("shared\\key", name.c_str()) == name;
    }
  // Each value that reads back as its own name adds 1, so 2 writers with 150 values each must give
  // 300.
  EXPECT_EQ(found, 2 * PerWriter);
}

TEST_F(StoreTest, RunValuesHaveAutostartEntriesThatGoWithThem) {
  const std::string folder = registry::AutostartFolder();
  EXPECT_EQ(folder, dir_ / "config/autostart");
  // An entry that belongs to another program; it has to survive everything below.
  fixtures::WriteBytes(folder + "/other.desktop", "[Desktop Entry]\nExec=other\n");
  Set("software\\microsoft\\windows\\currentversion\\run", "Haltbox", "/opt/halt box\\haltbox.exe");
  const std::string entry = fixtures::ReadBytes(folder + "/haltbox.desktop");
  // The entry's file name is the value's name in lower case. In the path the backslash becomes a
  // slash, and quotes keep the blank in "halt box" from splitting it.
  EXPECT_NE(entry.find("\nExec=\"/opt/halt box/haltbox.exe\"\n"), std::string::npos) << entry;
  // The name is fixed as haltbox.exe; a build's program without the
  // extension is the one started.
  fixtures::WriteBytes(dir_ / "bin/haltbox", "#!/bin/sh\n");
  Set("software\\microsoft\\windows\\currentversion\\run", "Haltbox", dir_ / "bin" + "\\haltbox.exe");
  EXPECT_NE(fixtures::ReadBytes(folder + "/haltbox.desktop").find("\nExec=\"" + (dir_ / "bin/haltbox") + "\"\n"),
            std::string::npos);
  // A value whose name could be a path, or whose data could break the
  // file, gets no entry.
  Set("software\\microsoft\\windows\\currentversion\\run", "../evil", "/bin/true");
  Set("software\\microsoft\\windows\\currentversion\\run", "Lines", "/bin/true\nExec=/bin/false");
  // Writing Haltbox twice left a single entry, and the two refused values left none.
  EXPECT_EQ(fixtures::ListNames(folder), (std::vector<std::string>{"haltbox.desktop", "other.desktop"}));
  // The deleted key lies well above the Run key, yet the entry goes too, since everything below
  // the key is deleted with it.
  RegDeleteKeyA(HKEY_LOCAL_MACHINE, "software\\microsoft");
  EXPECT_EQ(fixtures::ListNames(folder), std::vector<std::string>{"other.desktop"});
}

}  // namespace
