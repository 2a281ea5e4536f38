// The built installer without a display.
#include <gtest/gtest.h>

#include "tests/fixtures/TempDir.h"
#include "tests/haltbox/Child.h"

namespace {

// The temporary directory stands for drive C and also contains the registry folder, so the empty
// listing shows that neither files nor registry data were left behind.
TEST(SetupRunTest, WithoutADisplayItSaysSoAndEnds) {
  fixtures::TTempDir dir;
  halttest::TChild run(halttest::BuiltProgram("setup"), {},
                       {"W32_HEADLESS=1", "W32_REGISTRY_DIR=" + (dir / "reg"), "W32_DRIVE_C=" + dir.Path()});
  EXPECT_EQ(run.Wait(), 1);
  EXPECT_EQ(run.Error(), "Haltbox - Installation: The installer needs a display to show its window.\n");
  EXPECT_EQ(fixtures::ListNames(dir.Path()), std::vector<std::string>{});
}

}  // namespace
