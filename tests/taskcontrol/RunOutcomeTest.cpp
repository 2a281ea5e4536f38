// The exit code of an unattended run from the failures noted during it.
#include <gtest/gtest.h>

#include "netferry/tasks/RunOutcome.h"
#include "netferry/tasks/TaskState.h"

namespace {

class RunOutcomeTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetRunOutcome(); }
  void TearDown() override {
    ShuttingDown = false;
    ResetRunOutcome();
  }
};

TEST_F(RunOutcomeTest, TheCodeNearestToTheCauseWinsWhateverTheOrder) {
  EXPECT_EQ(RunExitCode(), 0);
  NoteRunFailure(rfGet);
  EXPECT_EQ(RunExitCode(), 5);
  NoteRunFailure(rfSend);
  // A repeated get failure must not push the code back from 4 to 5. The lower number stays, so the
  // settings failure (2) also beats the dial failure (3) noted after it.
  NoteRunFailure(rfGet);
  EXPECT_EQ(RunExitCode(), 4);
  NoteRunFailure(rfSettings);
  NoteRunFailure(rfDial);
  EXPECT_EQ(RunExitCode(), 2);
}

TEST_F(RunOutcomeTest, NothingCountsOnceTheRunIsBeingClosedAndAClosedRunEndsWithZero) {
  ShuttingDown = true;
  NoteRunFailure(rfSend);
  EXPECT_EQ(RunExitCode(), 0);
  ShuttingDown = false;
  NoteRunFailure(rfDial);
  EXPECT_EQ(RunExitCode(), 3);
  // A close request overrides a failure already noted, so the 3 from the dial failure becomes 0.
  NoteCloseRequest();
  EXPECT_EQ(RunExitCode(), 0);
}

}  // namespace
