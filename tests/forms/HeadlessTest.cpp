/*
 * Sends memo lines and message boxes through the headless renderer into pipes or a file and
 * compares the bytes that arrive. Memos and boxes reach whichever renderer is current: the one a
 * test installs for its scope, or else the default one on descriptors 1 and 2. Output has to be
 * flushed before it is read, since the descriptors may still lack lines a memo already holds. The
 * Memo tests at the end need no output: they check how a view catches up from the counts it last
 * saw, and what listeners hear.
 */
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/forms/Controls.h"
#include "platform/forms/Headless.h"
#include "platform/forms/Memo.h"
#include "tests/forms/Capture.h"
#include "tests/forms/UseRenderer.h"

using namespace platform::forms;

namespace {

// An upper limit for Flush, not a wait; a flush that cannot finish in this time fails the test.
constexpr int TestBoundMs = 20000;

}  // namespace

TEST(Headless, MemoLinesGoOutAsNameBlankLineLf) {
  TPipe out, err;
  THeadlessRenderer headless(out.WriteFd(), err.WriteFd());
  TUseRenderer use(headless);
  TMemo send(nullptr, "SendActivity");
  TMemo get(nullptr, "GetActivity");
  send.Append("-- Scanning outbound....");
  send.Append("");
  // Each CR and each LF becomes one blank on output, so CR LF gives two and the entry stays a
  // single line. Other bytes, valid text or not, pass through as they are.
  get.Append("<- +OK\r\nhello\rthere\n");
  send.Append(std::string("bytes \xFF\t\x01 kept", 14));
  ASSERT_TRUE(headless.Flush(TestBoundMs));
  EXPECT_EQ(out.ReadAll(),
            "SendActivity -- Scanning outbound....\n"
            "SendActivity \n"
            "GetActivity <- +OK  hello there \n" +
                std::string("SendActivity bytes \xFF\t\x01 kept\n"));
  EXPECT_EQ(err.ReadAll(), "");
  EXPECT_EQ(send.Lines(), (std::vector<std::string>{"-- Scanning outbound....", "", std::string("bytes \xFF\t\x01 kept", 14)}));
}

TEST(Headless, DefaultRendererWritesToStandardOutputAndError) {
  Application().SetTitle("Netferry Mailer");
  TPipe out, err;
  {
    // The inner scope matters twice. The flush has to run while 1 and 2 still lead to the pipes,
    // and the redirects must be undone before ReadAll, because a duplicate of the write end left
    // open would keep it from ever seeing the end.
    TRedirect toOut(1, out), toErr(2, err);
    TMemo memo(nullptr, "SendActivity");
    memo.Append("-- Done");
    EXPECT_EQ(MessageBox("Haltbox", "Line one\r\nline two", MB_OK), IDOK);
    // An exception is shown as a box whose caption is the application's title.
    Application().ShowException(std::invalid_argument("'x' is not a valid integer value"));
    FlushHeadlessOutput();
  }
  EXPECT_EQ(out.ReadAll(), "SendActivity -- Done\n");
  EXPECT_EQ(err.ReadAll(),
            "Haltbox: Line one  line two\n"
            "Netferry Mailer: 'x' is not a valid integer value\n");
}

// The default button is the one the MB_DEFBUTTON flag names, if the box has that many. A third
// button on a Yes/No box falls back to the first, IDYES, and the unknown type 0xF answers IDOK.
TEST(Headless, MessageBoxAnswersWithTheDefaultButton) {
  struct Case { unsigned flags; int answer; };
  for (const Case& c : {Case{MB_OK, IDOK}, Case{MB_OKCANCEL | MB_ICONQUESTION, IDOK},
                        Case{MB_OKCANCEL | MB_DEFBUTTON2, IDCANCEL}, Case{MB_YESNO, IDYES},
                        Case{MB_YESNO | MB_DEFBUTTON2, IDNO}, Case{MB_YESNOCANCEL | MB_DEFBUTTON3, IDCANCEL},
                        Case{MB_YESNO | MB_DEFBUTTON3, IDYES}, Case{MB_RETRYCANCEL | MB_ICONERROR, IDRETRY},
                        Case{MB_ABORTRETRYIGNORE | MB_DEFBUTTON3, IDIGNORE}, Case{0xF, IDOK}}) {
    TPipe err;
    THeadlessRenderer headless(-1, err.WriteFd());
    EXPECT_EQ(headless.MessageBox("Setup", "Install?", c.flags), c.answer) << c.flags;
    ASSERT_TRUE(headless.Flush(TestBoundMs));
    EXPECT_EQ(err.ReadAll(), "Setup: Install?\n");
  }
}

TEST(Headless, FailedWritesAreNotErrors) {
  TPipe gone;
  gone.CloseRead();  // a write now raises SIGPIPE unless it is ignored
  THeadlessRenderer headless(gone.WriteFd(), -1);
  TUseRenderer use(headless);
  TMemo memo(nullptr, "SendActivity");
  memo.Append("-- Scanning outbound....");
  EXPECT_EQ(headless.MessageBox("Netferry Mailer", "nowhere", MB_OK), IDOK);
  // The memo keeps its line even though the write had no reader.
  EXPECT_EQ(memo.LineCount(), 1u);
}

TEST(Headless, LinesFromManyThreadsStayWholeAndInOrderPerMemo) {
  // A file, not a pipe: the output is well over 7 MB and is read only after the flush, so a pipe
  // would fill up with no one emptying it.
  TTempFile file;
  THeadlessRenderer headless(file.Fd(), -1);
  TUseRenderer use(headless);
  constexpr int Threads = 6, Lines = 1500;
  std::vector<std::unique_ptr<TMemo>> memos;
  for (int t = 0; t < Threads; ++t) memos.push_back(std::make_unique<TMemo>("Memo" + std::to_string(t)));
  // Depends on nothing but t and i, so the check below can build the expected line again instead
  // of storing it.
  auto payload = [](int t, int i) {
    // Some lines are longer than a pipe writes atomically.
    return std::to_string(i) + " " + std::string(static_cast<std::size_t>(i % 7 == 0 ? 6000 : 20 + t), 'a' + t);
  };
  std::vector<std::thread> writers;
  for (int t = 0; t < Threads; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < Lines; ++i) memos[t]->Append(payload(t, i));
    });
  for (auto& w : writers) w.join();
  ASSERT_TRUE(headless.Flush(TestBoundMs));

  std::istringstream output(file.Read());
  std::map<std::string, int> next;
  std::string line;
  int count = 0;
  while (std::getline(output, line)) {
    // The first blank ends the memo's name; the payload has another one after its number.
    const std::size_t blank = line.find(' ');
    ASSERT_NE(blank, std::string::npos) << line.substr(0, 80);
    const std::string name = line.substr(0, blank);
    ASSERT_EQ(name.size(), 5u) << line.substr(0, 80);
    const int t = name[4] - '0';
    // A name seen for the first time starts at 0 in the map. Comparing with the next expected
    // number catches lost, repeated, swapped and broken lines at once, while the order between
    // memos stays free.
    ASSERT_EQ(line.substr(blank + 1), payload(t, next[name])) << "line " << count << " of " << name;
    ++next[name];
    ++count;
  }
  EXPECT_EQ(count, Threads * Lines);
  for (int t = 0; t < Threads; ++t) {
    ASSERT_EQ(memos[t]->LineCount(), static_cast<std::size_t>(Lines));
    EXPECT_EQ(memos[t]->Line(Lines - 1), payload(t, Lines - 1));
  }
}

TEST(Memo, UpdateSinceGivesAViewWhatItHasNotSeen) {
  TMemo memo(nullptr, "GetActivity");
  memo.Append("a");
  memo.Append("b");
  auto update = memo.UpdateSince(0, 0);
  EXPECT_FALSE(update.Cleared);
  EXPECT_EQ(update.Lines, (std::vector<std::string>{"a", "b"}));
  memo.Append("c");
  update = memo.UpdateSince(update.Clears, update.Count);
  EXPECT_EQ(update.Lines, std::vector<std::string>{"c"});
  EXPECT_EQ(update.Count, 3u);
  // Kept aside because update is overwritten below, and the view must ask with the count of clears
  // it last saw.
  const uint64_t seenClears = update.Clears;
  memo.Clear();
  memo.Append("d");
  update = memo.UpdateSince(seenClears, 3);
  EXPECT_TRUE(update.Cleared);
  EXPECT_EQ(update.Lines, std::vector<std::string>{"d"});
  // A clear and as many lines again as were seen is still a clear.
  memo.Clear();
  memo.Append("e");
  // One line seen and one line present: the number of lines alone would look up to date, so the
  // count of clears has to decide.
  EXPECT_TRUE(memo.UpdateSince(update.Clears, 1).Cleared);
  // An index past the end gives an empty line.
  EXPECT_EQ(memo.Line(5), "");
}

TEST(Memo, KeepsItsNewestLinesAndAViewThatFellBehindSkipsTheLostOnes) {
  TMemo memo(nullptr, "SendActivity");
  const std::size_t total = TMemo::MaxLines + 1234;
  auto early = memo.UpdateSince(0, 0);
  for (std::size_t i = 0; i < total; ++i) memo.Append(std::to_string(i));
  EXPECT_EQ(memo.LineCount(), TMemo::MaxLines);
  EXPECT_EQ(memo.Line(0), "1234");
  EXPECT_EQ(memo.Lines().back(), std::to_string(total - 1));
  // A view that saw 10 lines: the 1224 lost since are skipped, not cleared.
  auto update = memo.UpdateSince(early.Clears, 10, 3);
  EXPECT_FALSE(update.Cleared);
  // Count goes on counting lines that were dropped, so it is a position in all that was appended
  // since the last clear, not the number of lines held.
  EXPECT_EQ(update.Count, total);
  EXPECT_EQ(update.First, 1234u);
  EXPECT_EQ(update.Lines, (std::vector<std::string>{"1234", "1235", "1236"}));
  // A view that is up to date gets only what is new.
  memo.Append("new");
  update = memo.UpdateSince(early.Clears, total);
  EXPECT_EQ(update.First, total);
  EXPECT_EQ(update.Lines, std::vector<std::string>{"new"});
  memo.Clear();
  memo.Append("after");
  // The view had seen everything, total + 1 lines. After a clear positions start again at 0, so
  // its old count must be ignored.
  update = memo.UpdateSince(early.Clears, total + 1);
  EXPECT_TRUE(update.Cleared);
  EXPECT_EQ(update.First, 0u);
  EXPECT_EQ(update.Lines, std::vector<std::string>{"after"});
}

TEST(Memo, ListenersHearAppendsAndClearsInOrder) {
  TMemo memo("SendActivity");
  std::vector<std::string> heard;
  memo.SetListeners([&](const TMemo& m, std::string_view line) { heard.push_back(m.Name() + ":" + std::string(line)); },
                    [&](const TMemo&) { heard.push_back("clear"); });
  memo.Append("one");
  memo.Clear();
  memo.Append("two");
  EXPECT_EQ(heard, (std::vector<std::string>{"SendActivity:one", "clear", "SendActivity:two"}));
  // The marks are still there because nothing has taken them; listeners do not use them up.
  EXPECT_TRUE(memo.PendingChanges() & chLines);
}
