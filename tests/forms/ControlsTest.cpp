/*
 * Checks the control model without a window: forms, panels and labels are built as locals, changed
 * through their setters, and read back for geometry, inherited fonts, tree shape and events.
 * Setters also leave change marks in a list the controls share, which TakeChangedControls empties,
 * so tests that look at marks drain it first to drop what building the form left there. The
 * current renderer and the application's wake handler are shared too, and a test that sets one
 * resets it before the locals behind it are gone. Apart from the last test, which writes from
 * several threads, the setters run on the test's own thread.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "platform/forms/Controls.h"
#include "platform/forms/Memo.h"
#include "platform/forms/Renderer.h"
#include "tests/forms/UseRenderer.h"

using namespace platform::forms;

namespace {

// Counts wake-ups and remembers destroyed controls, as a window renderer's
// thread-safe entry points would.
class TRecordingRenderer : public TRenderer {
 public:
  TSize ScreenSize() const override { return {1024, 768}; }
  void ControlsChanged() override { ++Wakes; }
  // The address is kept only to be counted; the control is on its way out, so it must not be
  // followed later.
  void ControlDestroyed(const TControl& control) override { Destroyed.push_back(&control); }
  int MessageBox(std::string_view, std::string_view, unsigned) override { return IDOK; }
  std::atomic<int> Wakes{0};
  std::vector<const TControl*> Destroyed;
};

// Joins the marks listed for one control. A control without an entry gives 0, so a check that a
// bit is missing also passes when the control is not listed at all. Changes must be merged into
// one entry per control, hence the check on seen.
uint32_t ChangesOf(const std::vector<TChangedControl>& changed, const TControl* control) {
  uint32_t bits = 0;
  int seen = 0;
  for (const TChangedControl& c : changed)
    if (c.Control == control) bits |= c.Changes, ++seen;
  EXPECT_LE(seen, 1) << control->Name() << " listed more than once";
  return bits;
}

}  // namespace

// The frame takes 8 from the width and 39 from the height: 624 x 459 leaves 616 x 420. The last
// two cases are at or below the frame's size, where the client area must stop at 0 and not go
// negative.
TEST(Forms, ClientAreaIsOuterSizeLessTheFrame) {
  struct Case { int width, height, clientWidth, clientHeight; };
  for (const Case& c : {Case{624, 459, 616, 420}, Case{1024, 768, 1016, 729}, Case{8, 39, 0, 0},
                        Case{4, 20, 0, 0}}) {
    TForm form("Form");
    form.SetBounds(10, 20, c.width, c.height);
    EXPECT_EQ(form.ClientWidth(), c.clientWidth) << c.width;
    EXPECT_EQ(form.ClientHeight(), c.clientHeight) << c.height;
  }
  TForm about("AboutForm");
  // The reverse direction: 610 + 8 = 618 and 292 + 39 = 331 become the outer size.
  about.SetClientSize(610, 292);
  EXPECT_EQ(about.Width(), 618);
  EXPECT_EQ(about.Height(), 331);
  EXPECT_EQ(about.ClientWidth(), 610);
  EXPECT_EQ(about.ClientHeight(), 292);
}

TEST(Forms, AlignedControlsFollowTheirParent) {
  TForm form("Form");
  TPanel left(&form, "ButtonPanel"), top(&form, "Top"), rest(&form, "Rest");
  TButton inside(&left, "RunButton");
  inside.SetBounds(4, 7, 55, 24);
  left.SetWidth(63);
  left.SetAlign(alLeft);
  top.SetHeight(30);
  top.SetAlign(alTop);
  rest.SetAlign(alClient);
  // Set after the alignments, so this one call has to lay out the three panels again. The client
  // area is 616 x 420, which leaves 420 - 30 = 390 below the top strip and 616 - 63 = 553 beside
  // the column.
  form.SetBounds(276, 126, 624, 459);
  // Top before left: the top strip spans the client width, the column takes
  // what is below it, the client control the rest.
  EXPECT_EQ(top.Bounds(), (TRect{0, 0, 616, 30}));
  EXPECT_EQ(left.Bounds(), (TRect{0, 30, 63, 390}));
  EXPECT_EQ(rest.Bounds(), (TRect{63, 30, 553, 390}));

  // The client area is now 800 x 600, so the column grows to 570 high and the rest to 800 - 63 =
  // 737 wide.
  form.SetBounds(0, 0, 808, 639);
  EXPECT_EQ(left.Bounds(), (TRect{0, 30, 63, 570}));
  EXPECT_EQ(rest.Bounds(), (TRect{63, 30, 737, 570}));
  EXPECT_EQ(inside.Bounds(), (TRect{4, 7, 55, 24})) << "unaligned controls stay put";

  // Placed by hand, an aligned control goes back; a hidden one gives way.
  left.SetBounds(100, 100, 70, 10);
  // Of the four values just set, only the width survives for a left-aligned control; the position
  // and the height come from the layout again. The client panel gives up the 7 extra units, 737 to
  // 730.
  EXPECT_EQ(left.Bounds(), (TRect{0, 30, 70, 570}));
  EXPECT_EQ(rest.Bounds(), (TRect{70, 30, 730, 570}));
  top.SetVisible(false);
  EXPECT_EQ(left.Bounds(), (TRect{0, 0, 70, 600}));
}

// The minimum size is stored but does not clamp SetBounds: the handler still sees 300 x 200, and
// it is the handler that brings the form up to size.
TEST(Forms, ResizeHandlerRunsOnSizeChangesAndMaySnapTheSize) {
  TForm form("Form");
  form.SetMinSize(624, 459);
  std::vector<std::pair<int, int>> seen;
  form.OnResize = [&](TForm& f) {
    seen.emplace_back(f.Width(), f.Height());
    // SetWidth calls this handler again before it returns. That inner run finds 624 x 200 and sets
    // the height, so the outer run then reads 459 and has nothing left to do.
    if (f.Width() < 624) f.SetWidth(624);
    if (f.Height() < 459) f.SetHeight(459);
  };
  form.SetBounds(0, 0, 700, 500);
  form.SetBounds(5, 5, 700, 500);  // a move is no resize
  form.SetBounds(5, 5, 300, 200);
  EXPECT_EQ(form.Width(), 624);
  EXPECT_EQ(form.Height(), 459);
  // The snap's own resizes run the handler again, inside the first run.
  const std::vector<std::pair<int, int>> expected = {{700, 500}, {300, 200}, {624, 200}, {624, 459}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(form.MinWidth(), 624);
  EXPECT_EQ(form.MinHeight(), 459);
}

TEST(Forms, FontAndColourComeFromTheParentUntilSetOwn) {
  TForm form("Form");
  TPanel panel(&form, "Panel");
  TLabel label(&panel, "Label");
  TButton button(&panel, "Button");
  TMemo memo(&panel, "Memo");
  const TFont comic{"Comic Sans MS", 13, clSilver, false, false};
  form.SetFont(comic);
  EXPECT_EQ(label.Font(), comic);
  EXPECT_TRUE(label.ParentFont());

  // Starts from the inherited font and alters one member. The button then owns the whole font, so
  // its name stays Comic Sans MS when the form turns to Arial.
  TFont small = button.Font();
  small.Size = 12;
  button.SetFont(small);
  TFont black = comic;
  black.Color = clBlack;
  label.SetFont(black);

  // Drops the marks of the setup, so the font bits below can only come from the next SetFont.
  TakeChangedControls();
  const TFont arial{"Arial", 13, clBlack, true, false};
  form.SetFont(arial);
  auto changed = TakeChangedControls();
  EXPECT_TRUE(ChangesOf(changed, &panel) & chFont);
  EXPECT_TRUE(ChangesOf(changed, &memo) & chFont);
  EXPECT_FALSE(ChangesOf(changed, &label) & chFont) << "has its own font";
  EXPECT_EQ(button.Font().Size, 12);
  EXPECT_EQ(button.Font().Name, "Comic Sans MS");
  EXPECT_EQ(memo.Font(), arial);

  label.SetParentFont(true);
  EXPECT_EQ(label.Font(), arial);
  // Turning inheritance off keeps the font in force at that moment, Arial, as the label's own.
  label.SetParentFont(false);
  form.SetFont(comic);
  EXPECT_EQ(label.Font(), arial) << "a frozen font no longer follows";

  EXPECT_EQ(label.Color(), clBtnFace);
  form.SetColor(clNavy);
  EXPECT_EQ(label.Color(), clNavy);
  EXPECT_EQ(memo.Color(), clWindow) << "text areas keep the window colour";
  memo.SetColor(clNavy);
  EXPECT_EQ(memo.Color(), clNavy);
  EXPECT_EQ(ResolveColor(clWindow), clWhite);
  EXPECT_EQ(ResolveColor(clNavy), clNavy);
}

TEST(Forms, ChangesAreTakenOnceWithTheirBitsAndWakeOncePerBatch) {
  TRecordingRenderer renderer;
  TUseRenderer use(renderer);
  TForm form("Form");
  TEdit edit(&form, "Timeout");
  TRadioButton radio(&form, "WaitingNetwork");
  // Building the form has already marked controls and perhaps woken the renderer. Both are cleared
  // so that the count starts from an empty list.
  TakeChangedControls();
  renderer.Wakes = 0;

  edit.SetText("5");
  edit.SetText("4");
  edit.SetHint("Timeout in x seconds");
  radio.SetChecked(true);
  edit.SetText("4");  // no change, no mark
  // The first mark after a take wakes the renderer; the ones that follow join the batch already
  // announced. Two texts, a hint and a check therefore cost one wake-up.
  EXPECT_EQ(renderer.Wakes, 1);
  auto changed = TakeChangedControls();
  EXPECT_EQ(ChangesOf(changed, &edit), chCaption | chHint);
  EXPECT_EQ(ChangesOf(changed, &radio), chChecked);
  EXPECT_EQ(edit.Text(), "4");
  EXPECT_TRUE(TakeChangedControls().empty());

  // The list was emptied above, so this change opens a new batch and wakes again.
  edit.SetEnabled(false);
  EXPECT_EQ(renderer.Wakes, 2);
  {
    // Marked and destroyed between two takes. Its entry must leave the list with it, or the next
    // take would hand out a dangling pointer; what remains is the child mark on the form.
    TLabel gone(&form, "Gone");
    gone.SetCaption("x");
  }
  changed = TakeChangedControls();
  EXPECT_EQ(ChangesOf(changed, &edit), chEnabled);
  for (const TChangedControl& c : changed) EXPECT_NE(c.Control->Name(), "Gone");
  EXPECT_TRUE(ChangesOf(changed, &form) & chChildren);
  ASSERT_EQ(renderer.Destroyed.size(), 1u);
  EXPECT_EQ(form.Children(), (std::vector<TControl*>{&edit, &radio}));
}

TEST(Forms, TreeSurvivesEitherDestructionOrder) {
  auto panel = std::make_unique<TPanel>(nullptr, "Panel");
  auto label = std::make_unique<TLabel>(panel.get(), "Label");
  // The parent goes first here. The label must lose its pointer to it and fall back to the default
  // font, as there is no one left to inherit from.
  panel.reset();
  EXPECT_EQ(label->Parent(), nullptr);
  EXPECT_EQ(label->Font(), TFont{});

  TPanel a(nullptr, "A"), b(nullptr, "B");
  TLabel moved(&a, "Moved");
  moved.SetParent(&b);
  EXPECT_TRUE(a.Children().empty());
  EXPECT_EQ(b.Children(), std::vector<TControl*>{&moved});
  // The chain is now a in moved in b. Putting b into a would close a ring, and a walk up the
  // parents would not end, so that call must leave both b and a as they are.
  a.SetParent(&moved);
  EXPECT_EQ(a.Parent(), &moved);
  b.SetParent(&a);  // b would hold itself through moved and a
  EXPECT_EQ(b.Parent(), nullptr);
  EXPECT_EQ(a.Children(), std::vector<TControl*>{});
}

TEST(Forms, RadioButtonsExcludeEachOtherWithinOneParent) {
  TPanel incoming(nullptr, "IncomingPanel"), outgoing(nullptr, "OutgoingPanel");
  TRadioButton getWaiting(&incoming, "GetWaitingNetwork"), other(&incoming, "Other");
  TRadioButton waiting(&outgoing, "WaitingNetwork");
  getWaiting.SetChecked(true);
  waiting.SetChecked(true);
  EXPECT_TRUE(getWaiting.Checked());
  EXPECT_TRUE(waiting.Checked()) << "another panel is another group";
  other.SetChecked(true);
  EXPECT_FALSE(getWaiting.Checked());
  EXPECT_TRUE(other.Checked());
  // Clearing the checked button does not pick another one, so a group may have none checked.
  other.SetChecked(false);
  EXPECT_FALSE(other.Checked());
  EXPECT_FALSE(getWaiting.Checked());
}

// The key comes back in upper case, and 0 means there is none. A doubled ampersand is a literal
// one and marks no key, so "Save && &quit" takes its key from the later single one; an ampersand
// at the very end is dropped.
TEST(Forms, Accelerators) {
  struct Case { const char* caption; char key; const char* shown; };
  for (const Case& c : {Case{"&Run", 'R', "Run"}, Case{"- S&top", 'T', "- Stop"}, Case{"E&xit", 'X', "Exit"},
                        Case{"Save && &quit", 'Q', "Save & quit"}, Case{"No key", 0, "No key"},
                        Case{"Trailing&", 0, "Trailing"}, Case{"&&", 0, "&"}}) {
    EXPECT_EQ(AcceleratorOf(c.caption), c.key) << c.caption;
    EXPECT_EQ(StripAccelerator(c.caption), c.shown) << c.caption;
  }
}

TEST(Forms, FirstActivationRunsOnceOnTheFirstLoopPassAfterShow) {
  TForm form("Relaydesk");
  int runs = 0;
  form.OnFirstActivate = [&](TForm&) { ++runs; };
  EXPECT_FALSE(form.Visible()) << "forms are created hidden";
  RunPendingFirstActivations();
  EXPECT_EQ(runs, 0);
  form.Show();
  EXPECT_TRUE(form.FirstActivationPending());
  EXPECT_EQ(runs, 0) << "not while showing";
  RunPendingFirstActivations();
  // The second pass must find nothing pending, and neither hiding nor showing the form again arms
  // the handler anew.
  RunPendingFirstActivations();
  EXPECT_EQ(runs, 1);
  form.Hide();
  form.Show();
  RunPendingFirstActivations();
  EXPECT_EQ(runs, 1);
  const auto forms = Forms();
  EXPECT_NE(std::find(forms.begin(), forms.end(), &form), forms.end());
}

TEST(Forms, ScreenCentredFormIsCentredWhenShown) {
  TForm about("AboutForm");
  about.SetPosition(poScreenCenter);
  about.SetClientSize(610, 292);
  about.Show();
  EXPECT_EQ(ScreenSize().Width, 1024);
  // The outer size is what gets centred: (1024 - 618) / 2 = 203 across and (768 - 331) / 2 = 218
  // down, rounded down.
  EXPECT_EQ(about.Left(), (1024 - 618) / 2);
  EXPECT_EQ(about.Top(), (768 - 331) / 2);

  TForm huge("Huge");
  huge.SetPosition(poScreenCenter);
  huge.SetBounds(0, 0, 1200, 900);
  huge.Show();
  // Centring would give (1024 - 1200) / 2 = -88 and (768 - 900) / 2 = -66; both are held at 0 so
  // the top left corner stays on the screen.
  EXPECT_EQ(huge.Left(), 0);
  EXPECT_EQ(huge.Top(), 0);
}

TEST(Forms, ClosingHidesAndOnlyTheMainFormEndsTheLoop) {
  TForm about("AboutForm");
  TForm main("Relaydesk");
  int closes = 0, wakes = 0;
  about.OnClose = [&](TForm&) { ++closes; };
  Application().SetWakeHandler([&] { ++wakes; });
  Application().SetMainForm(&main);
  about.Show();
  about.Close();
  EXPECT_FALSE(about.Visible());
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(wakes, 0) << "closing another form leaves the loop running";
  main.Show();
  main.Close();
  EXPECT_TRUE(Application().Terminated());
  EXPECT_EQ(wakes, 1);
  // The handler refers to the local wakes, so it has to be removed before the test returns.
  Application().SetWakeHandler(nullptr);
}

TEST(Forms, SettersFromManyThreadsNeverTearAValue) {
  TForm form("Form");
  TEdit field(&form, "TotalProgress");
  TRadioButton radio(&form, "WaitingNetwork");
  TakeChangedControls();
  constexpr int Threads = 6, Rounds = 3000, Reads = 20000;
  bool torn = false;
  std::vector<std::thread> writers;
  for (int t = 0; t < Threads; ++t) {
    writers.emplace_back([&, t] {
      // Each writer's text tells who wrote it: thread 2 writes 24 times the letter c, as 10 + 2 *
      // 7 = 24. A mix of two writers shows as a second letter or as a length that does not fit the
      // first one.
      const std::string text(static_cast<std::size_t>(10 + t * 7), static_cast<char>('a' + t));
      for (int i = 0; i < Rounds; ++i) {
        field.SetText(text);
        // Four equal numbers, so a rectangle put together from two writes shows as a difference
        // between its members.
        field.SetBounds(t, t, t, t);
        radio.SetChecked(i % 2 == 0);
        field.SetHint(text);
      }
    });
  }
  // Read while the writers write: every value is one writer's whole.
  for (int i = 0; i < Reads; ++i) {
    const std::string text = field.Text();
    if (!text.empty() && (text.find_first_not_of(text[0]) != std::string::npos ||
                          text.size() != static_cast<std::size_t>(10 + (text[0] - 'a') * 7)))
      torn = true;
    const TRect b = field.Bounds();
    if (b.Left != b.Top || b.Top != b.Width || b.Width != b.Height) torn = true;
  }
  for (auto& w : writers) w.join();
  EXPECT_FALSE(torn);
  auto changed = TakeChangedControls();
  // Some 54000 setter calls on the field end up as one entry with three bits.
  EXPECT_EQ(ChangesOf(changed, &field), chCaption | chBounds | chHint);
  EXPECT_EQ(ChangesOf(changed, &radio), chChecked);
}
