// The builder's window driven as a user drives it, on Qt's offscreen
// platform: menu commands, dialogs answered from a queued timer that finds
// the active modal widget, the partition list, and the real operations
// behind them (raw2rec from this build, the GAR writer, an FTP install to
// pyftpdlib on 127.0.0.1).  With ROMLIFT_SCREENSHOT_DIR set, the tests also
// save pictures of the window and of every dialog they meet.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <QApplication>
#include <QFileDialog>
#include <QMenuBar>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <latch>

#include "builder/core/catalogue.h"
#include "builder/core/tests/test_support.h"
#include "builder/gui/main_window.h"
#include "platform/desktop/tests/ftp_test_servers.h"

namespace builder::gui {
namespace {

namespace fs = std::filesystem;
using core::testing::ReadText;
using core::testing::WriteText;

// Returns the one QApplication every test shares. It is created on the first call and never
// deleted. argc and argv are static because QApplication keeps referring to them for as long as it
// lives.
QApplication& App() {
  static int argc = 1;
  static char name[] = "builder_gui_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

// Saves a picture of `widget` when screenshots were asked for.
void Shot(QWidget* widget, const char* name) {
  // Without ROMLIFT_SCREENSHOT_DIR, or with it empty, nothing is saved. Otherwise the folder is
  // created if needed and the picture lands at folder/name.png. A name used twice, as "messagebox"
  // is by every Box step, overwrites the earlier picture.
  const char* folder = std::getenv("ROMLIFT_SCREENSHOT_DIR");
  if (folder == nullptr || *folder == '\0') return;
  fs::create_directories(folder);
  widget->grab().save(QString::fromStdString((fs::path(folder) / name).string()) + ".png");
}

template <typename T = QWidget>
T* Child(QWidget* parent, const char* name) {
  // findChild searches all descendants by object name. On a miss, a nonfatal failure is recorded
  // and nullptr is returned, so the test goes on and the later checks report the rest.
  T* child = parent->findChild<T*>(name);
  EXPECT_NE(child, nullptr) << "no control " << name << " in "
                            << parent->objectName().toStdString();
  return child;
}

// Clicks a button once the current event has been handled, so that a
// modal dialog it opens runs its loop outside the script's timer.
void ClickLater(QWidget* dialog, const char* button) {
  // The queued call puts the click behind the current handler. The step that called this returns
  // first, and a modal dialog the button opens starts its loop from the event loop rather than
  // from inside the step. When the button is missing, Child has already reported it and nothing is
  // clicked.
  if (auto* widget = Child<QAbstractButton>(dialog, button)) {
    QMetaObject::invokeMethod(widget, &QAbstractButton::click, Qt::QueuedConnection);
  }
}

// Runs the event loop until `done` holds (false after 20 s).
bool WaitUntil(const std::function<bool()>& done) {
  // The deadline is fixed once. done is checked before each pass, so a condition that already
  // holds returns at once without handling any event.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // Each pass hands control to Qt for at most 10 ms, so done is rechecked often and the deadline
    // is noticed even when nothing happens.
    QApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
  }
  return true;
}

void SetText(QWidget* dialog, const char* edit, const std::string& text) {
  // A missing edit is left alone; Child has already recorded the failure.
  if (auto* line = Child<QLineEdit>(dialog, edit)) line->setText(QString::fromStdString(text));
}

// Answers modal widgets in order: each step waits until the active modal
// widget has the expected object name, then acts on it.  A step that never
// comes fails the test, and whatever modal widget is showing then is
// closed, so the test ends instead of hanging.
class ModalScript {
 public:
  using Step = std::function<void(QWidget*)>;

  // A modal dialog's exec() runs a nested event loop, and timers keep firing inside it. This 2 ms
  // timer is how steps reach dialogs opened by a Trigger call that has not returned yet. The
  // script must therefore exist before the command that opens its first dialog.
  ModalScript() {
    poll_.setInterval(2);
    QObject::connect(&poll_, &QTimer::timeout, [this] { Poll(); });
    poll_.start();
  }
  ~ModalScript() {
    // The streamed message is evaluated only when the check fails, so front() is read only on a
    // non-empty queue. A script whose steps were cleared by a timeout ends empty here, and Poll
    // has already recorded that failure.
    EXPECT_TRUE(steps_.empty()) << "modal widget never shown: " << steps_.front().first;
  }

  // Steps run in the order they are added. Adding one restarts the 20 s clock, so the wait for the
  // first dialog counts from the last Then call.
  ModalScript& Then(const char* name, Step step) {
    steps_.emplace_back(name, std::move(step));
    started_ = std::chrono::steady_clock::now();
    return *this;
  }

  // The text of the next message box, which is closed with OK.
  ModalScript& Box(std::string* text) {
    // Matches a widget whose object name is MessageBox. The accept call is queued, so the box
    // closes only after the step has returned and the box's own loop runs again.
    return Then("MessageBox", [text](QWidget* box) {
      *text = static_cast<QMessageBox*>(box)->text().toStdString();
      Shot(box, "messagebox");
      QMetaObject::invokeMethod(box, "accept", Qt::QueuedConnection);
    });
  }

  // A file chooser answered with `files` (several as quoted names in one folder).
  ModalScript& Files(std::string* title, std::vector<fs::path> files) {
    // With one file the bare name is selected. With several, each name is quoted and followed by a
    // space, and the trailing space is then trimmed, so one.bmp and two.bmp become two quoted
    // names separated by one space. The folder comes from the first file alone, so every file must
    // lie in it. A null title is not written.
    return Then("FileDialog", [title, files](QWidget* widget) {
      auto* dialog = static_cast<QFileDialog*>(widget);
      if (title != nullptr) *title = dialog->windowTitle().toStdString();
      dialog->setDirectory(QString::fromStdString(files.front().parent_path().string()));
      QString names;
      for (const auto& file : files) {
        const QString name = QString::fromStdString(file.filename().string());
        names += files.size() == 1 ? name : "\"" + name + "\" ";
      }
      dialog->selectFile(names.trimmed());
      QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
    });
  }

  // Also true after a timeout has cleared the queue. The failure is recorded in that case, so Done
  // alone does not prove that every dialog came.
  bool Done() const { return steps_.empty(); }

 private:
  void Poll() {
    QWidget* modal = QApplication::activeModalWidget();
    if (steps_.empty()) return;
    // A step runs only on a widget other than the one the previous step acted on. A dialog still
    // on top after its step, with its queued accept not yet handled, therefore cannot take the
    // next step. With ADDFILEDLG, FileDialog, ADDFILEDLG, the second ADDFILEDLG matches because
    // last_ is then the file chooser.
    if (modal != nullptr && modal->objectName() == steps_.front().first.c_str() && modal != last_) {
      // The step leaves the queue before it runs. A step that turns the event loop, such as the
      // WaitUntil in the WAITDLG step, re-enters Poll through the timer. That inner call sees the
      // next step, or an empty queue, instead of running this step again.
      auto step = std::move(steps_.front().second);
      steps_.pop_front();
      last_ = modal;
      // The clock restarts so the following step gets its full 20 s from here.
      started_ = std::chrono::steady_clock::now();
      step(modal);
      return;
    }
    // Once another widget, or none, is on top, the last widget becomes eligible again, so a dialog
    // shown a second time can be answered.
    if (modal != last_) last_ = nullptr;
    // After 20 s without a match, the whole script is abandoned and the modal widget then showing
    // is rejected through a queued call. Its exec() then returns and the command that opened it
    // unwinds instead of blocking the test.
    if (std::chrono::steady_clock::now() - started_ > std::chrono::seconds(20)) {
      ADD_FAILURE() << "waited in vain for " << steps_.front().first
                    << "; showing: " << (modal ? modal->objectName().toStdString() : "nothing");
      steps_.clear();
      if (modal != nullptr) QMetaObject::invokeMethod(modal, "reject", Qt::QueuedConnection);
    }
  }

  QTimer poll_;
  std::deque<std::pair<std::string, Step>> steps_;
  // Only ever compared, never dereferenced.
  QWidget* last_ = nullptr;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

class GuiTest : public ::testing::Test {
 protected:
  // App keeps its QApplication in a static, so the first suite creates it and every later one
  // reuses it.
  static void SetUpTestSuite() { App(); }

  void SetUp() override {
    // ROMLIFT_BINARY_DIR must be set. A build without programdir/raw2rec skips every test of the
    // fixture instead of failing it.
    const char* binary = std::getenv("ROMLIFT_BINARY_DIR");
    ASSERT_NE(binary, nullptr);
    programFolder_ = fs::path(binary) / "programdir";
    if (!fs::exists(programFolder_ / "raw2rec")) GTEST_SKIP() << "no program folder in this build";
    // Each test works on its own copy of the sample project in a scratch folder, so saving,
    // generating and renaming change no source file.
    folder_ = core::testing::ScratchFolder();
    const fs::path sample = fs::path(std::getenv("ROMLIFT_SOURCE_DIR")) / "builder" / "sample";
    fs::copy(sample, folder_ / "project", fs::copy_options::recursive);
    // The window takes its device types from the catalogue loaded here; the test goes on only if
    // the load result exceeds 1.
    ASSERT_GT(core::LoadCatalogue(state_, programFolder_ / "rlm.ini"), 1);
    // A trailing slash is kept because file names are appended straight onto the program folder.
    state_.programFolder = programFolder_.string() + "/";
    window_ = std::make_unique<MainWindow>(state_, false);
    window_->show();
  }
  void TearDown() override {
    window_.reset();
    // Events still queued after the window is gone are handled before the next test builds its own
    // window.
    QApplication::processEvents();
  }

  void Trigger(const char* id) {
    // Actions are found by their numeric object names.
    auto* action = window_->findChild<QAction*>(id);
    ASSERT_NE(action, nullptr) << id;
    // The menu's enabling rules run as it opens, as they do for a user.
    emit window_->findChild<QMenu*>("FileMenu")->aboutToShow();
    ASSERT_TRUE(action->isEnabled()) << id << " is grayed";
    // trigger() runs the command synchronously. A modal dialog it opens runs its nested loop
    // inside this call and is answered by a ModalScript made beforehand; the call returns only
    // after the dialog closes.
    action->trigger();
  }

  void OpenSample() {
    // Putting the sample in the first recent slot and announcing the change gives menu entry 30000
    // this path. Triggering that entry opens the project as a user's pick from the list would.
    state_.recentProjects[0] = (folder_ / "project" / "Sample.rlp").string();
    window_->RecentProjectsChanged();
    Trigger("30000");
    ASSERT_NE(window_->Editor(), nullptr);
  }

  // Precondition: a project is open, since Editor() is used without a check.
  QTreeWidget* List() { return window_->Editor()->findChild<QTreeWidget*>("PartitionList"); }
  // Each row reads "type|path" from the first two columns, for example "OS|images/nk.bin". With no
  // list the result is empty.
  std::vector<std::string> ListRows() {
    std::vector<std::string> rows;
    QTreeWidget* list = List();
    for (int i = 0; list != nullptr && i < list->topLevelItemCount(); ++i) {
      rows.push_back(list->topLevelItem(i)->text(0).toStdString() + "|" +
                     list->topLevelItem(i)->text(1).toStdString());
    }
    return rows;
  }

  // Generates the open project's package into `out` through GENDLG.
  void GenerateInto(const fs::path& out) {
    ModalScript script;
    // The script is made before Trigger because GENDLG runs modally inside it; Done afterwards
    // confirms the dialog came and was answered. The version 1.0 typed here is what later dialog
    // titles show.
    script.Then("GENDLG", [&](QWidget* dialog) {
      Shot(dialog, "gendlg");
      EXPECT_EQ(dialog->windowTitle(), "Generate Package");
      SetText(dialog, "1105", "1.0");
      SetText(dialog, "1109", out.string());
      // Queued click, so generation, with any wait dialog it shows, starts only after this step
      // has returned.
      ClickLater(dialog, "1122");
    });
    Trigger("40005");
    EXPECT_TRUE(script.Done());
  }

  fs::path programFolder_;
  fs::path folder_;
  core::BuilderState state_;
  std::unique_ptr<MainWindow> window_;
};

TEST_F(GuiTest, NewAddTwoRowsSaveCloseAndReopen) {
  Shot(window_.get(), "main-empty");
  EXPECT_EQ(window_->windowTitle(), "ROMLIFT Package Builder");
  EXPECT_EQ(window_->size(), QSize(590, 502));
  const fs::path project = folder_ / "project" / "Demo.rlp";
  std::string saveTitle;
  {
    ModalScript script;
    script
        .Then("NEWPROJDLG",
              [](QWidget* dialog) {
                Shot(dialog, "newprojdlg");
                EXPECT_EQ(dialog->windowTitle(), "New ROMLIFT Package");
                SetText(dialog, "1162", "Demo");
                ClickLater(dialog, "1120");
              })
        .Files(&saveTitle, {project});
    // The new-project dialog comes first, then the save chooser for the project file. Both are
    // answered from inside this Trigger call.
    Trigger("40017");
  }
  EXPECT_EQ(saveTitle, "Create ROMLIFT Project As");
  ASSERT_NE(window_->Editor(), nullptr);
  EXPECT_EQ(Child<QLineEdit>(window_->Editor(), "1002")->text(), "Demo");
  EXPECT_FALSE(Child<QPushButton>(window_->Editor(), "1012")->isEnabled())
      << "no device type yet: Add is grayed";

  auto* device = Child<QComboBox>(window_->Editor(), "1053");
  // Index 0 is refused as well as -1, so KT61 must be a later entry of the list.
  const int kt61 = device->findText("KT61");
  ASSERT_GT(kt61, 0);
  device->setCurrentIndex(kt61);
  // setCurrentIndex does not emit activated, which Qt sends only for user choices, so the signal
  // is emitted by hand to run the window's handler.
  emit device->activated(kt61);
  // OS (order 10) first, then a Boot Loader (order 5), which lands above it.
  const std::pair<const char*, const char*> rows[] = {{"OS", "images/nk.bin"},
                                                      {"Boot Loader", "images/boot.bin"}};
  // The Add button's dialog opens from a queued click, not inside a call the test waits on.
  // WaitUntil therefore turns the loop until the step has run and the editor is enabled again.
  for (const auto& [type, path] : rows) {
    ModalScript script;
    script.Then("ADDFILEDLG", [type = type, path = path](QWidget* dialog) {
      Shot(dialog, "addfiledlg");
      auto* types = Child<QComboBox>(dialog, "1052");
      types->setCurrentIndex(types->findText(type));
      SetText(dialog, "1030", path);
      ClickLater(dialog, "1034");
    });
    ClickLater(window_->Editor(), "1012");
    EXPECT_TRUE(WaitUntil([&] { return script.Done() && window_->Editor()->isEnabled(); }));
  }
  EXPECT_EQ(ListRows(),
            (std::vector<std::string>{"Boot Loader|images/boot.bin", "OS|images/nk.bin"}));
  EXPECT_FALSE(device->isEnabled()) << "the device type is fixed while rows exist";
  Shot(window_.get(), "main-project");

  Trigger("40019");  // Save: the new project already has its file name
  // The saved file uses CRLF line ends and numbers rows in list order: Boot Loader(0), then OS(1).
  const std::string saved = ReadText(project);
  EXPECT_NE(saved.find("Name = Demo\r\nDevice = KT61\r\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("Boot Loader(0) = images/boot.bin\r\nOS(1) = images/nk.bin\r\n"),
            std::string::npos)
      << saved;
  Trigger("40022");  // Close: saved, so no question
  EXPECT_EQ(window_->Editor(), nullptr);

  {
    ModalScript script;
    script.Files(nullptr, {project});
    Trigger("40018");  // Open puts it in the recent list
  }
  Trigger("40022");
  // Recent projects stand between the two separators, before Exit.
  const auto actions = window_->findChild<QMenu*>("FileMenu")->actions();
  // indexOf gives -1 when the entry is missing. Requiring more than 0 also keeps recent - 1 a
  // valid index. With one recent project, recent + 1 is the closing separator and recent + 2 is
  // entry 40006.
  const qsizetype recent = actions.indexOf(window_->findChild<QAction*>("30000"));
  ASSERT_GT(recent, 0);
  EXPECT_TRUE(actions[recent - 1]->isSeparator());
  EXPECT_TRUE(actions[recent + 1]->isSeparator());
  EXPECT_EQ(actions[recent + 2]->objectName(), "40006");
  EXPECT_EQ(actions[recent]->text().toStdString(), project.string());
  // Opening from the recent entry must show the same two rows that were saved before.
  Trigger("30000");
  ASSERT_NE(window_->Editor(), nullptr);
  EXPECT_EQ(ListRows(),
            (std::vector<std::string>{"Boot Loader|images/boot.bin", "OS|images/nk.bin"}));
}

TEST_F(GuiTest, GenerateApfThroughItsDialogAndTheWaitDialog) {
  OpenSample();
  const fs::path out = folder_ / "out";
  fs::create_directories(out);
  GenerateInto(out);
  EXPECT_TRUE(fs::exists(out / "Sample.apf"));
  EXPECT_TRUE(fs::exists(out / "Sample.txt"));
  // The checks require that generation produced logo.hex in the project's images folder while the
  // list still shows the .bmp.
  EXPECT_TRUE(fs::exists(folder_ / "project" / "images" / "logo.hex")) << "raw2rec ran";
  // The .apf is read back by a Python decoder and must carry the project's name as its headerName.
  const auto fields = core::testing::DecodeWithPython("apf", out / "Sample.apf");
  EXPECT_EQ(fields.at("headerName"), "Sample");
  EXPECT_EQ(ListRows()[0], "Splash|images/logo.bmp") << "the row keeps its bitmap";
}

TEST_F(GuiTest, InstallThroughItsDialogToAnFtpServer) {
  OpenSample();
  const fs::path out = folder_ / "out";
  fs::create_directories(out);
  // Install reads the generated .apf, so the package is generated first. Without it, install fails
  // with code 1, as InstallBeforeAnyGenerationShowsCodeOne checks.
  GenerateInto(out);
  const fs::path root = folder_ / "server";
  fs::create_directories(root);
  // The FTP server serves root locally. Its Address() is typed into the dialog's server box and is
  // later expected in the first recent session.
  platform::desktop::testing::PyFtpServer server(root);
  ASSERT_TRUE(server.Running());
  ModalScript script;
  script.Then("INSAPDDLG", [&](QWidget* dialog) {
    Shot(dialog, "insapddlg");
    EXPECT_EQ(dialog->windowTitle(), "Installing Package Sample version 1.0");
    EXPECT_EQ(Child<QLineEdit>(dialog, "1114")->echoMode(), QLineEdit::Password);
    Child<QComboBox>(dialog, "1112")->setEditText(QString::fromStdString(server.Address()));
    SetText(dialog, "1113", "deployer");
    SetText(dialog, "1114", "s3cret-pass");
    SetText(dialog, "1115", "/pkgs");
    ClickLater(dialog, "1116");
  });
  Trigger("40023");
  EXPECT_TRUE(script.Done());
  // Uploading to /pkgs puts the descriptor at pkgs/Sample.apd and the row images under
  // pkgs/Sample.
  EXPECT_TRUE(fs::exists(root / "pkgs" / "Sample.apd"));
  EXPECT_TRUE(fs::exists(root / "pkgs" / "Sample" / "nk.bin")) << "Install Images was checked";
  EXPECT_EQ(state_.recentSessions[0].serverAddress, server.Address());
  EXPECT_EQ(state_.recentSessions[0].password, "") << "Save Password was not checked";
}

TEST_F(GuiTest, ConvertTwoBitmaps) {
  const fs::path images = folder_ / "bitmaps";
  fs::create_directories(images);
  fs::copy_file(folder_ / "project" / "images" / "logo.bmp", images / "one.bmp");
  fs::copy_file(folder_ / "project" / "images" / "logo.bmp", images / "two.bmp");
  std::string title;
  ModalScript script;
  // Both names go into one chooser answer, and each .bmp must get a .hex beside it.
  script.Files(&title, {images / "one.bmp", images / "two.bmp"});
  Trigger("40030");
  EXPECT_EQ(title, "Convert BMP Files");
  EXPECT_TRUE(fs::exists(images / "one.hex"));
  EXPECT_TRUE(fs::exists(images / "two.hex"));
}

TEST_F(GuiTest, InstallBeforeAnyGenerationShowsCodeOne) {
  OpenSample();
  std::string text;
  ModalScript script;
  script.Box(&text);
  Trigger("40023");
  // Nothing was generated, so opening the output folder's Sample.apf fails, and the failure is
  // reported with code 1. The editor must be enabled again once the box is closed.
  EXPECT_EQ(text, "[1] Could not open file - " + state_.project.outputFolder + "Sample.apf");
  EXPECT_TRUE(window_->Editor()->isEnabled());
}

TEST_F(GuiTest, SaveQuestionAnswers) {
  // The cases run in this order on purpose. The file is checked for Renamed after each case and
  // only Yes saves, so Yes must come last. Cancel leaves the project open and the next case reuses
  // it; No closes it, and the next case reopens the still-unsaved sample.
  const struct {
    QMessageBox::StandardButton button;
    bool closed;
    bool saved;
  } cases[] = {{QMessageBox::Cancel, false, false},
               {QMessageBox::No, true, false},
               {QMessageBox::Yes, true, true}};
  for (const auto& c : cases) {
    if (window_->Editor() == nullptr) OpenSample();
    // Selecting all and then typing replaces the name with Renamed, which marks the project
    // modified as a user's typing does.
    auto* name = Child<QLineEdit>(window_->Editor(), "1002");
    name->selectAll();
    QTest::keyClicks(name, "Renamed");
    ModalScript script;
    script.Then("QuestionBox", [&](QWidget* box) {
      Shot(box, "questionbox");
      EXPECT_EQ(box->windowTitle(), "Project has been modified");
      EXPECT_EQ(static_cast<QMessageBox*>(box)->text(), "Save Changes?");
      // The answer button is clicked through a queued call, so the box's loop handles the click
      // after the step returns.
      QMetaObject::invokeMethod(static_cast<QMessageBox*>(box)->button(c.button),
                                &QAbstractButton::click, Qt::QueuedConnection);
    });
    Trigger("40022");
    EXPECT_EQ(window_->Editor() == nullptr, c.closed) << c.button;
    EXPECT_EQ(
        ReadText(folder_ / "project" / "Sample.rlp").find("Name = Renamed") != std::string::npos,
        c.saved)
        << c.button;
    // Closing a project opened from the menu must not ask the program to quit; a command-line
    // project does, as CommandLineProjectWhoseCloseEndsTheProgram shows.
    EXPECT_FALSE(window_->QuitRequested());
  }
}

// Unticking a check box and choosing Close asks as a typed edit does, and
// Yes keeps the change in the file.
TEST_F(GuiTest, ACheckBoxChangeAsksBeforeClose) {
  OpenSample();
  const fs::path file = folder_ / "project" / "Sample.rlp";
  ASSERT_NE(ReadText(file).find("CloseApps = 1\r\n"), std::string::npos);
  auto* closeApps = Child<QCheckBox>(window_->Editor(), "1126");
  ASSERT_TRUE(closeApps->isChecked());
  // A real mouse click toggles the box through the same signals a user's click goes through.
  QTest::mouseClick(closeApps, Qt::LeftButton);
  ASSERT_FALSE(closeApps->isChecked());
  ModalScript script;
  script.Then("QuestionBox", [](QWidget* box) {
    EXPECT_EQ(static_cast<QMessageBox*>(box)->text(), "Save Changes?");
    QMetaObject::invokeMethod(static_cast<QMessageBox*>(box)->button(QMessageBox::Yes),
                              &QAbstractButton::click, Qt::QueuedConnection);
  });
  Trigger("40022");
  EXPECT_TRUE(script.Done());
  EXPECT_EQ(window_->Editor(), nullptr);
  EXPECT_NE(ReadText(file).find("CloseApps = 0\r\n"), std::string::npos) << ReadText(file);
}

TEST_F(GuiTest, CloseDuringTheWaitIsRefusedUntilTheWorkerEnds) {
  OpenSample();
  // The worker blocks on this latch until the step has tried every way to close, so the wait
  // dialog is surely up while the step runs.
  std::latch release(1);
  std::atomic<bool> finished{false};
  bool stillShownAfterClose = false;
  ModalScript script;
  // The step runs inside RunWaitOperation's wait while the worker lambda is blocked on the latch.
  // The count_down here can only be reached if the lambda runs on another thread, and that is why
  // finished is atomic.
  script.Then("WAITDLG", [&](QWidget* dialog) {
    auto* status = Child<QLabel>(dialog, "1151");
    // The worker's status text must reach the dialog's label before any close is tried.
    EXPECT_TRUE(WaitUntil([&] { return status->text() == "Uploading package"; }));
    Shot(dialog, "waitdlg");
    QTest::keyClick(dialog, Qt::Key_Escape);
    dialog->close();
    window_->close();
    // Lets the close requests be handled before checking that both the dialog and the editor are
    // still there.
    QApplication::processEvents();
    stillShownAfterClose = dialog->isVisible() && window_->Editor() != nullptr;
    release.count_down();
  });
  // Runs the lambda while the wait dialog is shown. The lambda's return value, 0 here, is what
  // RunWaitOperation returns.
  const auto status = core::RunWaitOperation(state_, window_->Wait(), [&] {
    core::SetWaitStatus(state_, "Uploading package");
    release.wait();
    finished = true;
    return 0;
  });
  EXPECT_TRUE(stillShownAfterClose) << "Esc, the dialog's close box and the window's were refused";
  // finished is read after RunWaitOperation has returned, so its being true shows that the call
  // waited for the worker.
  EXPECT_TRUE(finished.load()) << "the status was read only after the worker ended";
  EXPECT_EQ(status, 0);
  EXPECT_NE(window_->Editor(), nullptr);
  EXPECT_FALSE(window_->QuitRequested());
  EXPECT_FALSE(window_->WaitDialogWidget()->isVisible());

  // The window is free for the next command.
  const auto second = core::RunWaitOperation(state_, window_->Wait(), [] { return 0; });
  EXPECT_EQ(second, 0);
}

TEST_F(GuiTest, CommandLineProjectWhoseCloseEndsTheProgram) {
  // The project path is set as the command line sets it before the window opens that project.
  state_.project.projectPath = (folder_ / "project" / "Sample.rlp").string();
  window_->Presenter().OpenCommandLineProject();
  ASSERT_NE(window_->Editor(), nullptr);
  // commandLineProject marks the open project as coming from the command line; closing it then
  // must request the program's end.
  EXPECT_EQ(state_.commandLineProject, 1);
  Trigger("40022");
  EXPECT_TRUE(window_->QuitRequested());
}

TEST_F(GuiTest, GarArchiveThroughItsDialog) {
  // The source is MyApp with one file in bin. The archive must be named after the source folder:
  // MyApp.gar in out.
  const fs::path source = folder_ / "apps" / "MyApp";
  fs::create_directories(source / "bin");
  WriteText(source / "bin" / "a.exe", "program");
  const fs::path out = folder_ / "archives";
  fs::create_directories(out);
  ModalScript script;
  script.Then("GARDLG", [&](QWidget* dialog) {
    Shot(dialog, "gardlg");
    SetText(dialog, "1163", source.string());
    SetText(dialog, "1165", out.string());
    ClickLater(dialog, "1");
  });
  Trigger("40032");
  EXPECT_TRUE(script.Done());
  EXPECT_TRUE(fs::exists(out / "MyApp.gar"));
}

// Move Up on the first row (which does nothing), Move Down and Remove gray
// the row buttons they were pressed with; the next key the user types must
// not land in Package Name.
TEST_F(GuiTest, FocusStaysInThePartitionListAfterARowButton) {
  OpenSample();
  // The window must be active, or no widget holds keyboard focus for the focus checks below.
  window_->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
  QWidget* editor = window_->Editor();
  auto* name = Child<QLineEdit>(editor, "1002");
  const std::vector<std::string> start = ListRows();
  ASSERT_EQ(start.size(), 2u);
  // The cases run in order on the same list. 1107 twice on the first row leaves start as it was,
  // and 1108 swaps the rows. 1010 then removes the first row, which after the swap is start[1], so
  // start[0] remains.
  const std::vector<std::string> swapped = {start[1], start[0]};
  const struct {
    const char* button;
    bool keyboard;
    std::vector<std::string> rows;
  } cases[] = {{"1107", false, start},
               {"1107", true, start},
               {"1108", true, swapped},
               {"1010", false, {start[0]}}};
  for (const auto& c : cases) {
    QTreeWidget* list = List();
    // Each case first clicks the centre of the first row, which selects it and enables the row
    // buttons.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      list->visualItemRect(list->topLevelItem(0)).center());
    auto* button = Child<QPushButton>(editor, c.button);
    ASSERT_TRUE(button->isEnabled()) << c.button << ": a row is selected";
    if (c.keyboard) {
      // Tab focus followed by Space presses the button from the keyboard, so focus starts on the
      // very button that the press then grays.
      button->setFocus(Qt::TabFocusReason);
      QTest::keyClick(button, Qt::Key_Space);
    } else {
      QTest::mouseClick(button, Qt::LeftButton);
    }
    EXPECT_EQ(ListRows(), c.rows) << c.button;
    EXPECT_FALSE(button->isEnabled()) << c.button;
    EXPECT_EQ(QApplication::focusWidget(), list)
        << c.button << ": focus on "
        << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString()
                                        : "nothing");
    EXPECT_FALSE(name->hasSelectedText()) << c.button;
    // The "z" goes to whatever widget has focus. Package Name must still read Sample, and it must
    // have no selection that typing could replace.
    QTest::keyClicks(QApplication::focusWidget(), "z");
    EXPECT_EQ(name->text(), "Sample") << c.button;
  }
}

// The choosers open where rlm was started until a project is open, then in
// the project's folder: Select File of a row, the client's chooser of
// Generate Package, and Open after the project was closed.
TEST_F(GuiTest, FileDialogsStartInTheProjectsFolder) {
  const fs::path started = fs::current_path();
  const fs::path project = folder_ / "project";
  // The start folder must differ from the project's folder, or the checks below could not tell the
  // two apart.
  ASSERT_FALSE(fs::equivalent(started, project));
  std::vector<std::string> seen;
  // look records "title|folder" for each chooser and rejects it, so no file is chosen and the
  // command goes on as after Cancel.
  const auto look = [&seen](QWidget* widget) {
    auto* dialog = static_cast<QFileDialog*>(widget);
    seen.push_back(dialog->windowTitle().toStdString() + "|" +
                   dialog->directory().absolutePath().toStdString());
    QMetaObject::invokeMethod(dialog, "reject", Qt::QueuedConnection);
  };
  {
    ModalScript script;
    // Open before any project is open.
    script.Then("FileDialog", look);
    Trigger("40018");
  }
  OpenSample();
  {
    ModalScript script;
    // In the add-file dialog, 1032 opens its chooser. After the chooser is rejected, the same
    // dialog is on top again, and 1035 ends it; the editor is then enabled again.
    script.Then("ADDFILEDLG", [](QWidget* dialog) { ClickLater(dialog, "1032"); })
        .Then("FileDialog", look)
        .Then("ADDFILEDLG", [](QWidget* dialog) { ClickLater(dialog, "1035"); });
    ClickLater(window_->Editor(), "1012");
    EXPECT_TRUE(WaitUntil([&] { return script.Done() && window_->Editor()->isEnabled(); }));
  }
  {
    ModalScript script;
    // In GENDLG, 1106 opens the client's chooser, and after the rejection 1123 ends the dialog.
    script.Then("GENDLG", [](QWidget* dialog) { ClickLater(dialog, "1106"); })
        .Then("FileDialog", look)
        .Then("GENDLG", [](QWidget* dialog) { ClickLater(dialog, "1123"); });
    Trigger("40005");
  }
  // After Close, Open must still start in the project's folder rather than where rlm was started.
  Trigger("40022");
  {
    ModalScript script;
    script.Then("FileDialog", look);
    Trigger("40018");
  }
  ASSERT_EQ(seen.size(), 4u);
  // The folder is everything after the first '|'.
  const auto folderOf = [](const std::string& entry) {
    return fs::path(entry.substr(entry.find('|') + 1));
  };
  EXPECT_TRUE(fs::equivalent(folderOf(seen[0]), started)) << seen[0];
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_TRUE(fs::equivalent(folderOf(seen[i]), project)) << seen[i];
  }
  // The second chooser, the one opened from the add-file dialog, must be titled Select File.
  EXPECT_EQ(seen[1].substr(0, seen[1].find('|')), "Select File");
}

TEST_F(GuiTest, OtherDialogsOpenWithTheirInitialFields) {
  std::string text;
  {
    ModalScript script;
    script.Then("ABOUTBOX", [](QWidget* box) {
      Shot(box, "aboutbox");
      EXPECT_EQ(box->windowTitle(), "About ROMLIFT Package Builder");
      EXPECT_EQ(Child<QLabel>(box, "1073")->text(), "2.09");
      ClickLater(box, "1036");
    });
    auto* about = window_->findChild<QAction*>("40007");
    ASSERT_NE(about, nullptr);
    // Ampersands mark mnemonics in Qt action texts, so they are removed before the comparison.
    EXPECT_EQ(about->text().remove('&'), "About ROMLIFT Package Builder...");
    about->trigger();
  }
  {
    ModalScript script;
    script
        .Then("ARCDLG",
              [](QWidget* dialog) {
                Shot(dialog, "arcdlg");
                EXPECT_EQ(dialog->windowTitle(), "Build Application Image");
                // Given a root that does not exist and an image name ending in .zip, the refusal
                // comes as a message box with code 122. ARCDLG is then on top again, and button 2
                // ends it.
                SetText(dialog, "1152", "/nonexistent-root");
                SetText(dialog, "1154", "image.zip");
                ClickLater(dialog, "1");
              })
        .Box(&text)
        .Then("ARCDLG", [](QWidget* dialog) { ClickLater(dialog, "2"); });
    Trigger("40028");
  }
  EXPECT_EQ(text, "[122] Image must have .car extension");

  OpenSample();
  {
    ModalScript script;
    script.Then("GENLOCALDLG", [](QWidget* dialog) {
      Shot(dialog, "genlocaldlg");
      EXPECT_EQ(dialog->windowTitle(), "Generating Local Mode for Package Sample");
      // Defaults of the local-mode dialog: the terminal folder \Storage Card, 1139 checked, and
      // 1109 empty.
      EXPECT_EQ(Child<QLineEdit>(dialog, "1156")->text(), "\\Storage Card");
      EXPECT_TRUE(Child<QCheckBox>(dialog, "1139")->isChecked());
      EXPECT_EQ(Child<QLineEdit>(dialog, "1109")->text(), "");
      ClickLater(dialog, "1136");
    });
    Trigger("40026");
  }
  // Generating first gives the package the version 1.0 that GenAPDDlg's title shows.
  GenerateInto(folder_ / "project");
  // GenAPDDlg is modeless: Trigger returns while it is still shown, so no script is needed.
  Trigger("40024");
  auto* apd = window_->findChild<QDialog*>("GenAPDDlg");
  ASSERT_NE(apd, nullptr);
  ASSERT_TRUE(apd->isVisible()) << "modeless";
  Shot(apd, "genapddlg");
  EXPECT_EQ(apd->windowTitle(), "Generating APD for Package Sample version 1.0");
  // Triggering again while the dialog is shown must not create a second one.
  Trigger("40024");
  EXPECT_EQ(window_->findChildren<QDialog*>("GenAPDDlg").size(), 1) << "exists once";
  Trigger("40022");
  // The dialog must be gone with its project once pending events are handled.
  QApplication::processEvents();
  EXPECT_EQ(window_->findChild<QDialog*>("GenAPDDlg"), nullptr) << "closed with its project";
}

}  // namespace
}  // namespace builder::gui

namespace builder::gui {
namespace {

// Runs the program folder's rlm with `arguments` and no display at all;
// returns its exit code and what it printed.
int RunRlmWithoutDisplay(const std::string& arguments, std::string& output,
                         fs::path rlm = fs::path(std::getenv("ROMLIFT_BINARY_DIR")) / "programdir" /
                                        "rlm") {
  // Each run points rlm's settings at a file in the scratch folder through
  // ROMLIFT_DESKTOP_REGISTRY, instead of the settings of whoever runs the tests.
  const fs::path registry = core::testing::ScratchFolder() / "registry.reg";
  // env unsets the three display variables so rlm finds no display through them. Paths are
  // single-quoted for the shell, while arguments go in as written. stderr is merged, so output
  // holds rlm's messages.
  const std::string command =
      "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "
      "ROMLIFT_DESKTOP_REGISTRY='" +
      registry.string() + "' '" + rlm.string() + "' " + arguments + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  const int status = ::pclose(pipe);
  // Gives the exit code 0 to 255 when rlm exited normally, and -1 after a failed popen or a run
  // ended by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(RlmStart, WindowWithoutADisplaySaysSoAndFailsWhileBatchModeRuns) {
  if (!fs::exists(fs::path(std::getenv("ROMLIFT_BINARY_DIR")) / "programdir" / "rlm")) {
    GTEST_SKIP() << "no program folder in this build";
  }
  std::string output;
  // With no arguments, rlm starts the window, which needs a display.
  EXPECT_NE(RunRlmWithoutDisplay("", output), 0);
  EXPECT_NE(output.find("no display"), std::string::npos) << output;
  output.clear();
  // A lone argument before any switch names the window's project, so switches stays 0 and rlm
  // again tries the window.
  EXPECT_NE(RunRlmWithoutDisplay("project.rlp", output), 0) << "a project for the window";
  // -B is a flag: it sets includeImages and counts as a switch, so the window is not started. With
  // no -N, RunBatch then returns 0 at once.
  output.clear();
  // Batch mode never needs one: -B alone names no project and does nothing.
  EXPECT_EQ(RunRlmWithoutDisplay("-B", output), 0) << output;
  // The catalogue is read first: the build tree's rlm has none beside it.
  output.clear();
  // Main loads the catalogue before it parses any argument, so even a run without arguments ends
  // with the catalogue's code and message.
  EXPECT_EQ(RunRlmWithoutDisplay("", output, RLM_PATH), 108);
  EXPECT_NE(output.find("Unable to open rlm.ini"), std::string::npos) << output;
}

// rlm itself never loads the window libraries: copied without rlm-window it
// still runs batch mode, and a window start says what is missing.
TEST(RlmStart, BatchModeRunsWithoutTheWindowProgramBesideIt) {
  const fs::path programdir = fs::path(std::getenv("ROMLIFT_BINARY_DIR")) / "programdir";
  if (!fs::exists(programdir / "rlm")) GTEST_SKIP() << "no program folder in this build";
  // Beside the test's scratch folder, which every run of rlm here renews.
  const fs::path alone = core::testing::ScratchFolder().parent_path() / "RlmStart.alone";
  // Old contents are removed first, so no rlm-window left in this folder by an earlier run can be
  // found.
  fs::remove_all(alone);
  fs::create_directories(alone);
  // Only rlm and its catalogue are copied, so no rlm-window lies beside them.
  fs::copy_file(programdir / "rlm", alone / "rlm");
  fs::copy_file(programdir / "rlm.ini", alone / "rlm.ini");
  std::string output;
  EXPECT_EQ(RunRlmWithoutDisplay("-B", output, alone / "rlm"), 0) << output;
  output.clear();
  // A window start without the window program must exit with 1 and name the path where rlm-window
  // was expected.
  EXPECT_EQ(RunRlmWithoutDisplay("", output, alone / "rlm"), 1);
  EXPECT_NE(output.find("cannot start the package builder's window"), std::string::npos) << output;
  EXPECT_NE(output.find((alone / "rlm-window").string()), std::string::npos) << output;
}

}  // namespace
}  // namespace builder::gui
