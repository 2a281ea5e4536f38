// The send side's progress fields, on the test clock: what a file's
// Base64 lines, its end and a text mail show in the main window.
#include <gtest/gtest.h>

#include "netferry/outbound/SendList.h"
#include "netferry/sending/SendInternal.h"
#include "netferry/tasks/DeskProgress.h"
#include "netferry/ui/ZuriDed.h"
#include "platform/forms/Renderer.h"
#include "platform/threads/Clock.h"

namespace {

class TQuietRenderer : public platform::forms::TRenderer {
 public:
  platform::forms::TSize ScreenSize() const override { return {1024, 768}; }
  int MessageBox(std::string_view, std::string_view, unsigned) override { return platform::forms::IDOK; }
};

class SendProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::forms::SetRenderer(&renderer);
    platform::clock::UseTestClock({2026, 3, 1, 10, 0, 0, 0});
    desk = std::make_unique<TRelaydesk>();
    Relaydesk = desk.get();
    // The run's stopwatch starts with each TRunProgress, at this moment.
    list.UniqueBytes = 10000;
  }
  void TearDown() override {
    desk.reset();
    Relaydesk = nullptr;
    platform::clock::UseRealClock();
    platform::forms::SetRenderer(nullptr);
  }
  using TField = platform::forms::TEdit TRelaydesk::*;
  std::string Field(TField field) const { return (desk.get()->*field).Text(); }
  // Lines of a file in one clock moment; the fields show once per second.
  void Lines(sending::TRunProgress& p, int count, int64_t bytes) {
    for (int i = 0; i < count; ++i) p.Step(bytes);
  }

  TQuietRenderer renderer;
  std::unique_ptr<TRelaydesk> desk;
  TSendList list;
};

TEST_F(SendProgressTest, AttachmentLinesShowProgressSpeedAndEstimates) {
  sending::TRunProgress p{list, DeskSendProgress()};
  p.Begin("A.ZIP", 8000);
  EXPECT_EQ(Field(&TRelaydesk::CurrentFilename), "A.ZIP");
  EXPECT_EQ(Field(&TRelaydesk::CurrentFileSize), "8000");

  // The first line shows at once: second 0, no speed yet.
  p.Step(57);
  EXPECT_EQ(Field(&TRelaydesk::TotalProgress), "57");
  EXPECT_EQ(Field(&TRelaydesk::CurrentProgress), "57");
  EXPECT_EQ(Field(&TRelaydesk::CurrentPercent), "0%");
  EXPECT_EQ(Field(&TRelaydesk::TotalPercent), "0%");
  EXPECT_EQ(Field(&TRelaydesk::CurrentCPS), "");
  EXPECT_EQ(Field(&TRelaydesk::TotalSecondsLeft), "");

  // Two seconds later, 2000 bytes: 1000 CPS, 8 - 2 = 6 s left of the file,
  // (10000 - 2000) / 1000 = 8 s left of the run.
  platform::clock::StepTestClock(2000);
  Lines(p, 16, 2000);
  EXPECT_EQ(Field(&TRelaydesk::TotalProgress), "2000");
  EXPECT_EQ(Field(&TRelaydesk::CurrentPercent), "25%");
  EXPECT_EQ(Field(&TRelaydesk::TotalPercent), "20%");
  EXPECT_EQ(Field(&TRelaydesk::SecondsLeftofFile), "6");
  EXPECT_EQ(Field(&TRelaydesk::CurrentCPS), "1000");
  EXPECT_EQ(Field(&TRelaydesk::TotalCPS), "1000");
  EXPECT_EQ(Field(&TRelaydesk::TotalSecondsLeft), "8");

  // Within the same second nothing changes.
  Lines(p, 16, 3000);
  EXPECT_EQ(Field(&TRelaydesk::TotalProgress), "2000");

  platform::clock::StepTestClock(2000);
  p.End(8000);
  ASSERT_FALSE(desk->SendActivity.Lines().empty());
  EXPECT_EQ(desk->SendActivity.Lines().back(), "-- Speed was 2000 characters per second (CPS)");
  EXPECT_EQ(p.BytesSentBefore, 8000);
  EXPECT_EQ(p.SpeedSum, 2000);
  EXPECT_EQ(p.SpeedCount, 1);
  EXPECT_EQ(Field(&TRelaydesk::TotalProgress), "8000");
  EXPECT_EQ(Field(&TRelaydesk::TotalPercent), "80%");

  // The second file: TotalCPS averages the earlier files' speed with this one.
  p.Begin("B.ZIP", 2000);
  platform::clock::StepTestClock(1000);
  Lines(p, 16, 1000);
  EXPECT_EQ(Field(&TRelaydesk::CurrentCPS), "1000");
  EXPECT_EQ(Field(&TRelaydesk::TotalCPS), "1500");
  EXPECT_EQ(Field(&TRelaydesk::TotalPercent), "90%");
  // 9000 bytes in 5 s of the run: 1800 CPS, 1000 left: 0 s.
  EXPECT_EQ(Field(&TRelaydesk::TotalSecondsLeft), "0");
}

TEST_F(SendProgressTest, AFileSentWithinASecondHasNoSpeedAndTextMailsCountWhole) {
  sending::TRunProgress p{list, DeskSendProgress()};
  p.Begin("A.ZIP", 500);
  Lines(p, 16, 500);
  p.End(500);
  EXPECT_EQ(p.SpeedCount, 0);
  EXPECT_TRUE(desk->SendActivity.Lines().empty());

  p.TextMail("2.MSG", 1500);
  EXPECT_EQ(Field(&TRelaydesk::CurrentFilename), "2.MSG");
  EXPECT_EQ(Field(&TRelaydesk::CurrentPercent), "100%");
  EXPECT_EQ(Field(&TRelaydesk::TotalProgress), "2000");
  EXPECT_EQ(Field(&TRelaydesk::TotalPercent), "20%");
  EXPECT_EQ(p.BytesSentBefore, 2000);
  p.ClearCurrent();
  EXPECT_EQ(Field(&TRelaydesk::CurrentFilename), "");
  EXPECT_EQ(Field(&TRelaydesk::CurrentFileSize), "");
}

// Sizes of several gigabytes keep their percentages (64-bit arithmetic).
TEST_F(SendProgressTest, PercentagesOfHugeFiles) {
  list.UniqueBytes = int64_t{6} << 30;
  sending::TRunProgress p{list, DeskSendProgress()};
  p.Begin("HUGE.ZIP", int64_t{3} << 30);
  platform::clock::StepTestClock(1000);
  Lines(p, 16, int64_t{3} << 29);
  EXPECT_EQ(Field(&TRelaydesk::CurrentPercent), "50%");
  EXPECT_EQ(Field(&TRelaydesk::TotalPercent), "25%");
}

}  // namespace
