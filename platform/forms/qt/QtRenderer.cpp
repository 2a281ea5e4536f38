#include "platform/forms/qt/QtRenderer.h"

#include <cxxabi.h>
#include <poll.h>

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFont>
#include <QLibraryInfo>
#include <QCursor>
#include <QMenu>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QPushButton>
#include <QScreen>
#include <QSocketNotifier>
#include <QTimer>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/forms/Headless.h"
#include "platform/forms/Renderer.h"
#include "platform/forms/qt/DisplayProbe.h"
#include "platform/forms/qt/QtAccess.h"
#include "platform/forms/qt/QtViews.h"
#include "platform/messages/Messages.h"
#include "platform/runtime/RunError.h"
#include "platform/runtime/Settings.h"
#include "platform/threads/Threads.h"
#include "platform/threads/Wait.h"

namespace platform::forms {

namespace {

constexpr QEvent::Type SyncEvent = static_cast<QEvent::Type>(QEvent::User + 117);
constexpr uint32_t WM_LOOPPASS = WM_USER + 0x3F1;
constexpr int FatalBoxPickupMs = 2000;

std::atomic<std::thread::id> qtThread{};
// Model code (a handler) started from a Qt event is running on the Qt
// thread: its own waits leave the user's input queued for its next
// ProcessMessages, as a handler's sleep would.
int modelDepth = 0;

struct TBoxRequest {
  std::string Caption;
  std::string Text;
  unsigned Flags = 0;
  HANDLE Shown = CreateEvent(true, false);
  HANDLE Done = CreateEvent(true, false);
  int Answer = 0;
  bool Finished = false;  // under the renderer's lock
  TBoxRequest(std::string_view caption, std::string_view text, unsigned flags)
      : Caption(caption), Text(text), Flags(flags) {}
  ~TBoxRequest() {
    CloseHandle(Shown);
    CloseHandle(Done);
  }
  TBoxRequest(const TBoxRequest&) = delete;
  TBoxRequest& operator=(const TBoxRequest&) = delete;
};

class TDispatcher : public QObject {
 public:
  std::function<void()> OnSync;

 protected:
  bool event(QEvent* event) override {
    if (event->type() != SyncEvent) return QObject::event(event);
    OnSync();
    return true;
  }
};

class TQtRenderer;

// The Qt thread's waits: Qt's event loop runs until one of the descriptors
// is ready or the time is up, so the windows stay alive while the thread
// waits for a message, a sent message's answer or a sleep's end.
class TQtWait final : public TWaitStrategy {
 public:
  explicit TQtWait(TQtRenderer& renderer) : renderer_(renderer) {}
  int Wait(pollfd* fds, nfds_t count, int timeoutMs) override;
  void ProcessPending() override;

 private:
  using TKey = std::pair<int, int>;
  struct TWatch {
    std::unique_ptr<QSocketNotifier> Notifier;
    int Users = 0;
  };
  TKey Acquire(int fd, QSocketNotifier::Type type);
  void Release(const TKey& key);
  // Every wait on the stack looks again: what woke or was taken by one of
  // them may be what another waits for.
  void QuitAll() {
    for (QEventLoop* loop : loops_) loop->quit();
  }

  TQtRenderer& renderer_;
  std::map<TKey, TWatch> watches_;  // one notifier per descriptor, shared by nested waits
  std::vector<QEventLoop*> loops_;
};

class TQtRenderer final : public TRenderer {
 public:
  static TQtRenderer& Instance() {
    // Never destroyed: workers that still hold the renderer may call it
    // after Qt has gone, and then find it closed.
    static TQtRenderer* renderer = new TQtRenderer;
    return *renderer;
  }

  bool Start(const char* programName, const std::string& platform);
  void Stop();
  bool Running() const { return app_ != nullptr; }
  TViews* Views() const { return views_.get(); }

  TSize ScreenSize() const override { return {screenWidth_.load(), screenHeight_.load()}; }
  void ControlsChanged() override { QueueSync(); }
  void ControlDestroyed(const TControl& control) override {
    if (TViews* views = views_.get()) views->Forget(control);
  }
  int MessageBox(std::string_view caption, std::string_view text, unsigned flags) override;
  int PopupMenu(const TPopupMenu& menu) override;
  void ForegroundRequested(TForm& form) override;
  bool TrayAvailable() const override { return app_ && QSystemTrayIcon::isSystemTrayAvailable(); }

  // Any thread: one sync event at a time is enough, it takes everything.
  void QueueSync();
  // Qt thread.
  void SyncNow();
  // Makes the window loop take a pass (first activations, Terminated).
  void Kick();
  // Shows the box on the Qt thread, with a nested loop.
  int ShowBox(std::string_view caption, std::string_view text, unsigned flags);
  // The fatal-error report from a worker: shown by the Qt thread if it
  // takes the box up soon, otherwise left to standard error alone.
  void FatalFromWorker(const std::string& report);

 private:
  TQtRenderer() = default;
  void OnSyncEvent();
  void PostBox(const std::shared_ptr<TBoxRequest>& request);
  void Finish(TBoxRequest& request, int answer);
  void CacheScreenSize();

  mutable std::mutex mutex_;
  bool open_ = false;  // under mutex_: other threads may post to Qt
  std::vector<std::shared_ptr<TBoxRequest>> boxes_;
  std::atomic<bool> syncQueued_{false};
  std::atomic<int> screenWidth_{1024};
  std::atomic<int> screenHeight_{768};
  bool kickPending_ = false;

  std::string programName_;
  int argc_ = 1;
  char* argv_[2] = {nullptr, nullptr};
  std::unique_ptr<QApplication> app_;
  std::unique_ptr<TDispatcher> dispatcher_;
  std::unique_ptr<TViews> views_;
  std::unique_ptr<TWindow> kicker_;
  std::shared_ptr<TQtWait> wait_;
  THeadlessRenderer fallback_;
};

// ---- The Qt thread's waits ---------------------------------------------------

TQtWait::TKey TQtWait::Acquire(int fd, QSocketNotifier::Type type) {
  const TKey key{fd, static_cast<int>(type)};
  TWatch& watch = watches_[key];
  if (!watch.Notifier) {
    watch.Notifier = std::make_unique<QSocketNotifier>(fd, type);
    QSocketNotifier* notifier = watch.Notifier.get();
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [this, notifier] {
      // Readiness stays until the waiting code takes it: no second report.
      notifier->setEnabled(false);
      QuitAll();
    });
  }
  watch.Notifier->setEnabled(true);
  ++watch.Users;
  return key;
}

void TQtWait::Release(const TKey& key) {
  auto it = watches_.find(key);
  if (it != watches_.end() && --it->second.Users == 0) watches_.erase(it);
}

int TQtWait::Wait(pollfd* fds, nfds_t count, int timeoutMs) {
  const int ready = ::poll(fds, count, 0);
  if (ready != 0 || timeoutMs == 0) return ready;
  if (!QCoreApplication::instance()) return ::poll(fds, count, timeoutMs);

  QEventLoop loop;
  std::vector<TKey> held;
  for (nfds_t i = 0; i < count; ++i) {
    if (fds[i].events & POLLIN) held.push_back(Acquire(fds[i].fd, QSocketNotifier::Read));
    if (fds[i].events & POLLOUT) held.push_back(Acquire(fds[i].fd, QSocketNotifier::Write));
    if (fds[i].events & POLLPRI) held.push_back(Acquire(fds[i].fd, QSocketNotifier::Exception));
  }
  QTimer timer;
  if (timeoutMs > 0) {
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    timer.start(timeoutMs);
  }
  // The idle loop takes the user's input; a handler's waits and the waits
  // of a closing program leave it queued.
  const bool input = modelDepth == 0 && !Application().Terminated();
  loops_.push_back(&loop);
  loop.exec(input ? QEventLoop::AllEvents : QEventLoop::ExcludeUserInputEvents);
  loops_.pop_back();
  for (const TKey& key : held) Release(key);
  QuitAll();
  return ::poll(fds, count, 0);
}

void TQtWait::ProcessPending() {
  renderer_.SyncNow();
  QCoreApplication::processEvents(Application().Terminated() ? QEventLoop::ExcludeUserInputEvents
                                                             : QEventLoop::AllEvents);
}

// ---- The renderer ---------------------------------------------------------------

void InstallFontSubstitutions() {
  // Names the windows use, as a Linux system has them.
  QFont::insertSubstitutions("Comic Sans MS", {"Comic Neue", "Comic Relief", "DejaVu Sans"});
  QFont::insertSubstitutions("Arial", {"Liberation Sans", "Arimo", "DejaVu Sans", "FreeSans"});
  QFont::insertSubstitutions("MS Sans Serif", {"DejaVu Sans", "Liberation Sans", "FreeSans"});
  QFont::insertSubstitutions("Sans Serif", {"DejaVu Sans", "Liberation Sans", "FreeSans"});
  QFont::insertSubstitutions("Times New Roman", {"Liberation Serif", "Tinos", "DejaVu Serif"});
  QFont::insertSubstitutions("Courier New", {"Liberation Mono", "Cousine", "DejaVu Sans Mono"});
}

void FatalReport(const std::string& report);

QtMessageHandler qtHandler = nullptr;

// The offscreen and minimal platforms say so each time a window is raised
// or sized: nothing the user could act on.
void FilterQtMessages(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type == QtWarningMsg && message.startsWith(QLatin1String("This plugin does not support"))) return;
  if (qtHandler) qtHandler(type, context, message);
}

bool TQtRenderer::Start(const char* programName, const std::string& platform) {
  if (app_) return false;
  programName_ = programName && *programName ? programName : "netferry";
  argc_ = 1;
  argv_[0] = programName_.data();
  argv_[1] = nullptr;

  // The platform the probe found working, for Qt's start only; programs
  // started later keep the environment as it was.
  std::optional<std::string> saved;
  if (!platform.empty()) {
    if (const char* old = std::getenv("QT_QPA_PLATFORM")) saved = old;
    ::setenv("QT_QPA_PLATFORM", platform.c_str(), 1);
  }
  qtHandler = qInstallMessageHandler(FilterQtMessages);
  app_ = std::make_unique<QApplication>(argc_, argv_);
  if (!platform.empty()) {
    if (saved)
      ::setenv("QT_QPA_PLATFORM", saved->c_str(), 1);
    else
      ::unsetenv("QT_QPA_PLATFORM");
  }
  QApplication::setQuitOnLastWindowClosed(false);
  InstallFontSubstitutions();
  qtThread = std::this_thread::get_id();

  CacheScreenSize();
  if (QScreen* screen = QGuiApplication::primaryScreen())
    QObject::connect(screen, &QScreen::geometryChanged, app_.get(), [this] { CacheScreenSize(); });
  QObject::connect(app_.get(), &QGuiApplication::primaryScreenChanged, app_.get(), [this] { CacheScreenSize(); });

  dispatcher_ = std::make_unique<TDispatcher>();
  dispatcher_->OnSync = [this] { OnSyncEvent(); };
  views_ = std::make_unique<TViews>();
  views_->OnFirstActivationDue = [this] { Kick(); };
  kicker_ = std::make_unique<TWindow>([this](uint32_t msg, WPARAM, LPARAM) -> LRESULT {
    if (msg == WM_LOOPPASS) kickPending_ = false;
    return 0;
  });
  wait_ = std::make_shared<TQtWait>(*this);
  SetWaitStrategy(wait_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
  }
  SetRenderer(this);
  SetFatalReportHook(&FatalReport);
  views_->AddExistingForms();
  QueueSync();
  return true;
}

void TQtRenderer::Stop() {
  if (!app_) return;
  SetFatalReportHook(nullptr);
  if (&Renderer() == this) SetRenderer(nullptr);
  std::vector<std::shared_ptr<TBoxRequest>> boxes;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
    boxes = boxes_;
  }
  // Never shown: their callers report them the headless way.
  for (const auto& box : boxes) Finish(*box, 0);
  views_.reset();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  SetWaitStrategy(nullptr);
  wait_.reset();
  kicker_.reset();
  dispatcher_.reset();
  app_.reset();
  qInstallMessageHandler(qtHandler);
  qtHandler = nullptr;
  syncQueued_ = false;
  kickPending_ = false;
  qtThread = std::thread::id();
}

void TQtRenderer::CacheScreenSize() {
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect geometry = screen->geometry();
    screenWidth_ = geometry.width();
    screenHeight_ = geometry.height();
  }
}

void TQtRenderer::QueueSync() {
  if (syncQueued_.exchange(true)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!open_) {
    syncQueued_ = false;
    return;
  }
  QCoreApplication::postEvent(dispatcher_.get(), new QEvent(SyncEvent));
}

void TQtRenderer::OnSyncEvent() {
  syncQueued_ = false;
  SyncNow();
}

void TQtRenderer::SyncNow() {
  if (!views_ || !views_->Sync()) return;
  // Memo lines are left: another pass after the events queued meanwhile
  // (timers, input, painting) had their turn.
  if (!syncQueued_.exchange(true)) QCoreApplication::postEvent(dispatcher_.get(), new QEvent(SyncEvent));
}

void TQtRenderer::Kick() {
  if (!kicker_ || kickPending_) return;
  kickPending_ = PostMessage(kicker_->Handle(), WM_LOOPPASS);
}

// ---- Pop-up menus and the foreground ------------------------------------------

int TQtRenderer::PopupMenu(const TPopupMenu& menu) {
  if (!app_ || !OnQtThread()) return -1;
  QMenu popup;
  popup.setTitle(QtText(StripAccelerator(menu.Caption())));
  std::vector<QAction*> actions;
  for (std::size_t i = 0; i < menu.Count(); ++i) {
    const TMenuItem& item = menu.Item(i);
    QAction* action = nullptr;
    if (!item.Visible()) {
    } else if (item.IsSeparator()) {
      popup.addSeparator();
    } else {
      action = popup.addAction(QtText(item.Caption()));  // "&Exit": Qt writes accelerators alike
      action->setCheckable(item.Checked());
      action->setChecked(item.Checked());
      action->setEnabled(item.Enabled());
    }
    actions.push_back(action);
  }
  QAction* chosen = popup.exec(QCursor::pos());
  if (!chosen) return -1;
  for (std::size_t i = 0; i < actions.size(); ++i)
    if (actions[i] == chosen) return static_cast<int>(i);
  return -1;
}

void TQtRenderer::ForegroundRequested(TForm& form) {
  if (!views_ || !OnQtThread()) return;
  if (QWidget* widget = views_->WidgetOf(form); widget && widget->isVisible()) {
    widget->raise();
    widget->activateWindow();
  }
}

// ---- Message boxes -----------------------------------------------------------

}  // namespace

QMessageBox::StandardButton StandardButtonFor(int id) {
  switch (id) {
    case IDOK: return QMessageBox::Ok;
    case IDCANCEL: return QMessageBox::Cancel;
    case IDABORT: return QMessageBox::Abort;
    case IDRETRY: return QMessageBox::Retry;
    case IDIGNORE: return QMessageBox::Ignore;
    case IDYES: return QMessageBox::Yes;
    case IDNO: return QMessageBox::No;
    default: return QMessageBox::NoButton;
  }
}

namespace {

int IdFor(int button) {
  switch (button) {
    case QMessageBox::Ok: return IDOK;
    case QMessageBox::Cancel: return IDCANCEL;
    case QMessageBox::Abort: return IDABORT;
    case QMessageBox::Retry: return IDRETRY;
    case QMessageBox::Ignore: return IDIGNORE;
    case QMessageBox::Yes: return IDYES;
    case QMessageBox::No: return IDNO;
    default: return 0;
  }
}

int TQtRenderer::ShowBox(std::string_view caption, std::string_view text, unsigned flags) {
  static const std::vector<int> sets[] = {
      {IDOK}, {IDOK, IDCANCEL}, {IDABORT, IDRETRY, IDIGNORE}, {IDYES, IDNO, IDCANCEL}, {IDYES, IDNO}, {IDRETRY, IDCANCEL},
  };
  const unsigned set = (flags & 0xF) < std::size(sets) ? (flags & 0xF) : 0;
  QMessageBox box;
  box.setWindowTitle(QtText(caption));
  box.setTextFormat(Qt::PlainText);
  box.setText(QtText(text));
  switch (flags & 0xF0) {
    case MB_ICONERROR: box.setIcon(QMessageBox::Critical); break;
    case MB_ICONQUESTION: box.setIcon(QMessageBox::Question); break;
    case MB_ICONWARNING: box.setIcon(QMessageBox::Warning); break;
    case MB_ICONINFORMATION: box.setIcon(QMessageBox::Information); break;
    default: break;
  }
  QMessageBox::StandardButtons buttons;
  for (int id : sets[set]) buttons |= StandardButtonFor(id);
  box.setStandardButtons(buttons);
  box.setDefaultButton(StandardButtonFor(DefaultButton(flags)));
  const bool cancels = buttons.testFlag(QMessageBox::Cancel);
  if (cancels)
    box.setEscapeButton(QMessageBox::Cancel);
  else if (set == 0)
    box.setEscapeButton(QMessageBox::Ok);
  box.exec();
  const int answer = IdFor(box.standardButton(box.clickedButton()));
  // Closed some other way: what Escape would have given, else the default.
  if (answer == 0) return cancels ? IDCANCEL : DefaultButton(flags);
  return answer;
}

void TQtRenderer::Finish(TBoxRequest& request, int answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (request.Finished) return;
  request.Finished = true;
  request.Answer = answer;
  std::erase_if(boxes_, [&](const std::shared_ptr<TBoxRequest>& box) { return box.get() == &request; });
  SetEvent(request.Shown);
  SetEvent(request.Done);
}

void TQtRenderer::PostBox(const std::shared_ptr<TBoxRequest>& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!open_) {
    request->Finished = true;
    request->Answer = 0;
    SetEvent(request->Shown);
    SetEvent(request->Done);
    return;
  }
  boxes_.push_back(request);
  QMetaObject::invokeMethod(
      dispatcher_.get(),
      [this, request] {
        SetEvent(request->Shown);
        Finish(*request, ShowBox(request->Caption, request->Text, request->Flags));
      },
      Qt::QueuedConnection);
}

int TQtRenderer::MessageBox(std::string_view caption, std::string_view text, unsigned flags) {
  if (qtThread.load() == std::this_thread::get_id()) {
    if (!app_) return fallback_.MessageBox(caption, text, flags);
    return ShowBox(caption, text, flags);
  }
  auto request = std::make_shared<TBoxRequest>(caption, text, flags);
  PostBox(request);
  // Sent messages are served meanwhile, so the window thread may still
  // send to this thread while its box is up.
  WaitForSingleObject(request->Done, INFINITE, true);
  std::lock_guard<std::mutex> lock(mutex_);
  if (request->Answer == 0) return fallback_.MessageBox(caption, text, flags);  // Qt was gone
  return request->Answer;
}

void TQtRenderer::FatalFromWorker(const std::string& report) {
  auto request = std::make_shared<TBoxRequest>("Error", report, MB_OK | MB_ICONERROR);
  PostBox(request);
  TNoCancel noCancel;
  // A window thread that is itself stuck cannot show it; the report is on
  // standard error already, and the program ends either way.
  if (WaitForSingleObject(request->Shown, FatalBoxPickupMs) != WAIT_OBJECT_0) return;
  WaitForSingleObject(request->Done, INFINITE);
}

void FatalReport(const std::string& report) {
  try {
    TQtRenderer& renderer = TQtRenderer::Instance();
    if (qtThread.load() == std::this_thread::get_id()) {
      if (renderer.Running()) renderer.ShowBox("Error", report, MB_OK | MB_ICONERROR);
    } else {
      renderer.FatalFromWorker(report);
    }
  } catch (...) {
    // The program is ending; the report is on standard error.
  }
}

// ---- The choice ------------------------------------------------------------------

bool DisplayNamed() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
    if (const char* value = std::getenv(name); value && *value) return true;
  return false;
}

bool QtWaylandPluginPresent() {
  QStringList folders{QLibraryInfo::path(QLibraryInfo::PluginsPath)};
  folders += qEnvironmentVariable("QT_PLUGIN_PATH").split(QLatin1Char(':'), Qt::SkipEmptyParts);
  for (const QString& folder : folders)
    if (!QDir(folder + "/platforms").entryList({"libqwayland*.so"}, QDir::Files).isEmpty()) return true;
  return false;
}

TDisplayProbe SystemProbe() {
  TDisplayProbe probe;
  probe.QtWaylandAvailable = QtWaylandPluginPresent();
  return probe;
}

const char* ProgramName(int argc, char** argv) { return argc > 0 && argv ? argv[0] : nullptr; }

}  // namespace

void RunModelCode(const std::function<void()>& code) {
  ++modelDepth;
  try {
    code();
  } catch (abi::__forced_unwind&) {
    --modelDepth;
    throw;
  } catch (const std::bad_alloc&) {
    if (FatalPolicyEnabled()) RunError(reOutOfMemory);
    Application().ShowException("Out of memory");
  } catch (const std::exception& error) {
    Application().ShowException(error);
  } catch (...) {
    Application().ShowException("Unknown exception");
  }
  --modelDepth;
  TQtRenderer::Instance().Kick();
}

bool OnQtThread() { return qtThread.load() == std::this_thread::get_id(); }

int ModelCodeDepth() { return modelDepth; }

QWidget* WidgetOf(const TControl& control) {
  TViews* views = TQtRenderer::Instance().Views();
  return views && OnQtThread() ? views->WidgetOf(control) : nullptr;
}

void SyncWidgets() {
  TViews* views = TQtRenderer::Instance().Views();
  if (!views || !OnQtThread()) return;
  while (views->Sync()) {
  }
}

bool WindowRendererBuilt() { return true; }

bool DisplayUsable() { return ChooseQtPlatform(SystemProbe()).Usable; }

bool WindowRendererWanted() { return !Settings().Headless && DisplayNamed() && DisplayUsable(); }

struct TRendererChoice::THeadless {
  THeadlessRenderer Renderer;
};

TRendererChoice::TRendererChoice(bool windowed) : windowed_(windowed) {}

TRendererChoice::~TRendererChoice() {
  if (windowed_) {
    TQtRenderer::Instance().Stop();
  } else if (headless_ && &Renderer() == &headless_->Renderer) {
    SetRenderer(nullptr);
  }
}

std::unique_ptr<TRendererChoice> StartWindowRenderer(int argc, char** argv) {
  const TPlatformChoice platform = ChooseQtPlatform(SystemProbe());
  if (!platform.Usable || !TQtRenderer::Instance().Start(ProgramName(argc, argv), platform.Platform))
    return nullptr;
  return std::unique_ptr<TRendererChoice>(new TRendererChoice(true));
}

std::unique_ptr<TRendererChoice> ChooseRenderer(int argc, char** argv) {
  if (!Settings().Headless && DisplayNamed())
    if (std::unique_ptr<TRendererChoice> windowed = StartWindowRenderer(argc, argv)) return windowed;
  std::unique_ptr<TRendererChoice> headless(new TRendererChoice(false));
  headless->headless_ = std::make_unique<TRendererChoice::THeadless>();
  SetRenderer(&headless->headless_->Renderer);
  return headless;
}

}  // namespace platform::forms
