// The process is dumpable until a secret has been read, and not after.
// Checked in a child, since the flag belongs to the whole process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/runtime/Secrets.h"

TEST(Secrets, AProcessIsNotDumpableOnceItKeepsSecretsOutOfDumps) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int failed = 0;
    if (platform::SecretsKeptOutOfDumps()) failed |= 1;
    platform::KeepSecretsOutOfDumps();
    if (!platform::SecretsKeptOutOfDumps()) failed |= 2;
    platform::KeepSecretsOutOfDumps();
    if (!platform::SecretsKeptOutOfDumps()) failed |= 4;
    _exit(failed);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // 1: dumpable before; 2, 4: still dumpable after one or two calls.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
