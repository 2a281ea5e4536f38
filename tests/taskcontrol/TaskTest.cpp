#include "tests/taskcontrol/TaskTest.h"

#include <unistd.h>

#include "netferry/core/Activity.h"
#include "platform/messages/Messages.h"
#include "platform/threads/Clock.h"

void ResetTaskState() {
  for (std::atomic<bool>* flag : {&SendRunning, &GetRunning, &Dialing, &PollingRunning, &StopPolling, &ShuttingDown,
                                  &StopRequested, &AutoShutdown, &CmdSend, &CmdGet, &OwnDialled})
    *flag = false;
  SendPollInterval = 0;
  GetPollInterval = 0;
  OwnConnection = NoConnection;
  SendSession = nullptr;
  GetSession = nullptr;
  CloseLog(TSide::Send);
  CloseLog(TSide::Receive);
}

void TaskTest::SetUp() {
  platform::forms::SetRenderer(&renderer);
  saved = platform::Settings();
  platform::Settings().ProgramDir = dir.Path();
  ResetTaskState();
  Configuration = TConfiguration();
  ConfigFileName = "NETFERRY.INI";
  SendTaskList().Clear();
  DialState = new TDialState();

  desk = std::make_unique<TRelaydesk>();
  Relaydesk = desk.get();
  BindTaskControl(*desk);
  desk->OnClose = [this](platform::forms::TForm&) { ++closes; };
  // The handler already in place is kept and called first, so its work is done by the time ends
  // rises and progress wakes a waiting test.
  TWinThreadEvent handled = desk->WinThread1->ThreadTerminate;
  desk->WinThread1->ThreadTerminate = [this, handled](TWinThread* sender, const TWinThreadParam& info) {
    const int32_t result = handled(sender, info);
    ++ends;
    platform::SetEvent(progress);
    return result;
  };
  about = std::make_unique<TAboutForm>();
  AboutForm = about.get();

  TTaskBodies bodies;
  bodies.CreateSession = [this](TSide side) {
    ++created[side == TSide::Send ? 0 : 1];
    auto session = std::make_unique<TMailSession>(side);
    // Both sides add to the one vector, hence the lock. The vector holds pointers, so a session's
    // address stays good when the vector grows.
    std::lock_guard<std::mutex> lock(sessionsMutex);
    sessions.push_back(std::move(session));
    platform::SetEvent(progress);
    return sessions.back().get();
  };
  bodies.RunSession = [this](TMailSession* s) {
    if (bodyThrows) bodyThrows(s->SendSide());
    platform::WaitForSingleObject(release[s->SendSide() ? 0 : 1], platform::INFINITE);
    if (bodyFails) s->Abort("body failed");
  };
  bodies.Failed = [](TMailSession* s) { return s->Aborted(); };
  bodies.FreeSession = [this](TMailSession* s) { ++freed[s->SendSide() ? 0 : 1]; };
  bodies.Abort = [this](TMailSession* s) {
    s->Abort("stop requested");
    ++aborts[s->SendSide() ? 0 : 1];
    if (honourStop) Release(s->SendSide());
  };
  SetTaskBodies(bodies);
}

void TaskTest::TearDown() {
  platform::clock::UseRealClock();
  // Both bodies are let go before the window is destroyed, since one still waiting without limit
  // on its event would not return.
  Release(true);
  Release(false);
  StopPolling = true;
  about.reset();
  desk.reset();
  SetTaskBodies({});
  SetDialupLoader({});
  delete DialState;
  DialState = nullptr;
  ResetTaskState();
  platform::CloseHandle(release[0]);
  platform::CloseHandle(release[1]);
  platform::CloseHandle(progress);
  platform::Settings() = saved;
  platform::forms::SetRenderer(nullptr);
}

void TaskTest::WriteIni(bool sendReady, bool getReady, const std::string& extra) {
  std::string ini = "OUTBOUND " + dir / "out" + "\r\nHOST smtp.example.org\r\nOURZONE 2\r\n";
  if (sendReady) {
    fixtures::WriteSized(dir / "files/nodelist.zip", 1000);
    // The name is the address in hex: 00e6 is net 230 and 0001 is node 1, the 2:230/1 of the
    // REDIRECT line.
    fixtures::WriteBytes(dir / "out/00e60001.flo", dir / "files/nodelist.zip" + "\r\n");
    ini += "REDIRECT 2:230/1 node1@example.org Node One\r\n";
  } else {
    fixtures::MakeDirs(dir / "out");
  }
  if (getReady) ini += "POPSERVER pop.example.org\r\nPOPUSERNAME user\r\nPOPPASSWORD secret\r\n";
  fixtures::WriteBytes(dir / "NETFERRY.INI", ini + extra);
}

bool TaskTest::Exists(const std::string& name) const { return ::access((dir / name).c_str(), F_OK) == 0; }

bool TaskTest::PumpUntil(const std::function<bool()>& done, int ms) {
  if (platform::clock::TestClockInUse()) {
    while (!done()) {
      platform::WaitForSingleObject(progress, platform::INFINITE, true);
      platform::ProcessMessages();
    }
    return true;
  }
  // The default 10000 gives 1000 rounds of 10. The last check after the loop catches what the
  // final round brought.
  for (int round = 0; round < ms / 10; ++round) {
    if (done()) return true;
    platform::PumpMessages(10);
  }
  return done();
}
