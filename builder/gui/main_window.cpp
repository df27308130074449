/*
 * Shows a painted background until the presenter opens a project, then swaps in an EditorWidget on
 * the same stacked widget, and goes back to the background when the editor closes. The editor
 * sends each user edit to core::ProjectEditor and redraws itself from the editor's Fields, Rows
 * and Controls, with signals blocked so that the redraw does not send the values back. MainWindow
 * implements core::MainView: the presenter drives it through these overrides, while the File and
 * Help actions call presenter methods through member pointers, and the presenter's FileMenuState
 * enables them each time the menu opens. RunGui creates or reuses the QApplication, loads the
 * recent lists, runs the window and the event loop, and writes the lists back only if they were
 * loaded.
 */
#include "builder/gui/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QStatusBar>
#include <QVBoxLayout>
#include <cstdlib>
#include <iostream>

#include "builder/core/recent_lists.h"
#include "platform/desktop/registry_store.h"
#include "platform/desktop/secret_store.h"

namespace builder::gui {

namespace {

// Size of the window while only the background is shown; both the constructor and CloseEditor fix
// the window to it.
constexpr int kMainWidth = 590;
constexpr int kMainHeight = 502;

// Sets the object name and returns the same pointer, so a widget can be created, named and stored
// in one expression; UpdateFileMenu relies on these names to find the actions with findChild.
template <typename Widget>
Widget* Named(Widget* widget, const char* name) {
  widget->setObjectName(name);
  return widget;
}

// The window's background while no project is open: a terminal's outline
// over a gradient, drawn at any size.
class Background : public QWidget {
 public:
  explicit Background(QWidget* parent) : QWidget(parent) { setObjectName("Background"); }

 protected:
  // Every coordinate is a fraction of rect(), so the picture scales with the widget: for a 590 by
  // 480 area the body starts at x 377.6, y 91.2 and is 129.8 by 297.6.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF area = rect();
    QLinearGradient sky(area.topLeft(), area.bottomRight());
    sky.setColorAt(0, QColor(0x14, 0x2d, 0x4c));
    sky.setColorAt(1, QColor(0x1f, 0x7a, 0x8c));
    painter.fillRect(area, sky);
    // A hand-held terminal, its screen showing a progress bar.
    const qreal w = area.width() * 0.22;
    const qreal h = area.height() * 0.62;
    const QRectF body(area.width() * 0.64, area.height() * 0.19, w, h);
    painter.setPen(QPen(QColor(0xe8, 0xf1, 0xf2), 3));
    painter.setBrush(QColor(0x0b, 0x1a, 0x2b));
    painter.drawRoundedRect(body, 18, 18);
    // The screen is inset by 12% of the body's width on each side, 8% of its height at the top and
    // 45% at the bottom, which leaves the lower part free for the keys.
    const QRectF screen = body.adjusted(w * 0.12, h * 0.08, -w * 0.12, -h * 0.45);
    painter.setBrush(QColor(0xd7, 0xf0, 0xe6));
    painter.drawRect(screen);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x1f, 0x7a, 0x8c));
    // The bar fills 65% of the screen's width less 8 pixels of margin on each side, and it is 12
    // pixels tall and centred vertically.
    painter.drawRect(
        QRectF(screen.left() + 8, screen.center().y() - 6, (screen.width() - 16) * 0.65, 12));
    // Nine keys in a 3 by 3 grid: key % 3 is the column and key / 3 the row. Key 5, for example,
    // sits at 0.66 of w and 0.73 of h, and the last row ends at 0.91 of h, inside the body.
    for (int key = 0; key < 9; ++key) {
      const qreal kx = body.left() + w * (0.18 + 0.24 * (key % 3));
      const qreal ky = body.top() + h * (0.62 + 0.11 * (key / 3));
      painter.setBrush(QColor(0xe8, 0xf1, 0xf2));
      painter.drawRoundedRect(QRectF(kx, ky, w * 0.16, h * 0.07), 4, 4);
    }
    // The title and subtitle sit at fixed offsets from the left edge; only their height follows
    // the area, with the subtitle 52 pixels below the title.
    painter.setPen(QColor(0xff, 0xff, 0xff));
    QFont title = font();
    title.setPointSize(26);
    title.setBold(true);
    painter.setFont(title);
    painter.drawText(QRectF(30, area.height() * 0.30, area.width() * 0.6, 50),
                     Qt::AlignLeft | Qt::AlignVCenter, "ROMLIFT");
    QFont sub = font();
    sub.setPointSize(13);
    painter.setFont(sub);
    painter.drawText(QRectF(32, area.height() * 0.30 + 52, area.width() * 0.6, 30),
                     Qt::AlignLeft | Qt::AlignVCenter, "Package Builder");
  }
};

}  // namespace

// ---- MAINDLG ------------------------------------------------------------------------

EditorWidget::EditorWidget(core::ProjectEditor& editor, core::UserInterface& ui, QWidget* parent)
    : QWidget(parent), editor_(editor), ui_(ui) {
  // The steps run in order: the Make functions create the widgets whose pointers the Connect
  // functions capture, and Refresh comes last to fill them from the editor.
  setObjectName("MainDlg");
  setAutoFillBackground(true);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(MakeNameAndDevice());
  layout->addWidget(MakeOptions());
  layout->addWidget(MakePartitions(), 1);
  ConnectFields();
  ConnectPartitionList();
  Refresh();
}

QGridLayout* EditorWidget::MakeNameAndDevice() {
  auto* top = new QGridLayout;
  top->addWidget(new QLabel("Package Name", this), 0, 0);
  name_ = Named(new QLineEdit(this), "1002");
  // Limits typing to core::kPackageNameMax characters.
  name_->setMaxLength(static_cast<int>(core::kPackageNameMax));
  top->addWidget(name_, 0, 1);
  top->addWidget(new QLabel("Device Type", this), 1, 0);
  device_ = Named(new QComboBox(this), "1053");
  // The combo's items follow the order of DeviceNames(), so a combo index goes straight to
  // SelectDevice, and SelectedDevice() goes straight back to setCurrentIndex.
  for (const auto& device : editor_.DeviceNames()) device_->addItem(Q(device));
  top->addWidget(device_, 1, 1);
  return top;
}

QGroupBox* EditorWidget::MakeOptions() {
  auto* optionsBox = new QGroupBox("ROMLIFT Options", this);
  auto* options = new QGridLayout(optionsBox);
  clearAlt_ = Named(new QCheckBox("Clear Alternate Storage", optionsBox), "1125");
  closeApps_ = Named(new QCheckBox("Close Applications", optionsBox), "1126");
  clearPersist_ = Named(new QCheckBox("Clear Persistent Storage", optionsBox), "1131");
  useAlt_ = Named(new QCheckBox("Use Alternate Storage", optionsBox), "1127");
  options->addWidget(clearAlt_, 0, 0);
  options->addWidget(closeApps_, 0, 1);
  options->addWidget(clearPersist_, 1, 0);
  options->addWidget(useAlt_, 1, 1);
  options->addWidget(new QLabel("Maximum Retries", optionsBox), 0, 2);
  retries_ = Named(new QLineEdit(optionsBox), "1129");
  options->addWidget(retries_, 0, 3);
  options->addWidget(new QLabel("Retry Delay (sec)", optionsBox), 1, 2);
  delay_ = Named(new QLineEdit(optionsBox), "1130");
  options->addWidget(delay_, 1, 3);
  options->addWidget(new QLabel("Custom Options", optionsBox), 2, 0);
  options_ = Named(new QLineEdit(optionsBox), "1128");
  // Custom Options spans columns 1 to 3 of row 2, under both checkbox columns and the retry
  // fields.
  options->addWidget(options_, 2, 1, 1, 3);
  return optionsBox;
}

QGroupBox* EditorWidget::MakePartitions() {
  auto* partitions = Named(new QGroupBox("Partitions", this), "1099");
  auto* partitionLayout = new QVBoxLayout(partitions);
  // A flat, single-selection list in which top-level item i is editor row i; the selection handler
  // and ApplyControls both depend on this.
  list_ = Named(new QTreeWidget(partitions), "PartitionList");
  list_->setColumnCount(2);
  list_->setHeaderLabels({"Partition Type", "Image Filename"});
  list_->setColumnWidth(0, 150);
  list_->setColumnWidth(1, 300);
  list_->setRootIsDecorated(false);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setAllColumnsShowFocus(true);
  partitionLayout->addWidget(list_);
  auto* buttons = new QHBoxLayout;
  add_ = Named(new QPushButton("Add", partitions), "1012");
  properties_ = Named(new QPushButton("Properties", partitions), "1111");
  remove_ = Named(new QPushButton("Remove", partitions), "1010");
  up_ = Named(new QPushButton("Move Up", partitions), "1107");
  down_ = Named(new QPushButton("Move Down", partitions), "1108");
  for (auto* button : {add_, properties_, remove_, up_, down_}) buttons->addWidget(button);
  partitionLayout->addLayout(buttons);
  return partitions;
}

// The package name, the options and the device type.
void EditorWidget::ConnectFields() {
  // textEdited fires only for the user's own typing, so each keystroke passes the field's whole
  // text to the editor.
  connect(name_, &QLineEdit::textEdited, this, [this](const QString& text) {
    editor_.EditText(core::EditorText::kPackageName, S(text));
  });
  connect(options_, &QLineEdit::textEdited, this, [this](const QString& text) {
    editor_.EditText(core::EditorText::kCustomOptions, S(text));
  });
  connect(retries_, &QLineEdit::textEdited, this, [this](const QString& text) {
    editor_.EditText(core::EditorText::kMaxRetries, S(text));
  });
  connect(delay_, &QLineEdit::textEdited, this, [this](const QString& text) {
    editor_.EditText(core::EditorText::kRetryDelay, S(text));
  });
  const std::pair<QCheckBox*, core::EditorCheck> checks[] = {
      {clearAlt_, core::EditorCheck::kClearAltStorage},
      {closeApps_, core::EditorCheck::kCloseApps},
      {clearPersist_, core::EditorCheck::kClearPersistStorage},
      {useAlt_, core::EditorCheck::kUseAltStorage}};
  // The enum is copied into the lambda by an init-capture, because structured bindings cannot be
  // captured by name before C++20.
  for (const auto& [box, which] : checks) {
    connect(box, &QCheckBox::toggled, this,
            [this, which = which](bool on) { editor_.SetCheck(which, on); });
  }
  // activated fires only on the user's choice. Refresh then redraws every field, row and control
  // from the editor.
  connect(device_, &QComboBox::activated, this, [this](int index) {
    editor_.SelectDevice(index);
    Refresh();
  });
}

// The list, its focus, and the row buttons.
void EditorWidget::ConnectPartitionList() {
  connect(list_, &QTreeWidget::itemSelectionChanged, this, [this] {
    const auto selected = list_->selectedItems();
    // With no selection the editor gets -1, the same value that ApplyControls reads back from
    // SelectedRow() to clear the list.
    editor_.SelectRow(selected.isEmpty() ? -1 : list_->indexOfTopLevelItem(selected.front()));
    ApplyControls();
  });
  // The connection is kept so that the destructor can drop it early; see the destructor.
  focusWatch_ =
      connect(qApp, &QApplication::focusChanged, this, [this](QWidget* old, QWidget* now) {
        // Acts only when focus leaves the list for some other widget; focus arriving at the list
        // or staying in it is ignored.
        if (old != list_ || now == list_) return;
        // Tells the editor whether focus went to one of the buttons that act on the selected row;
        // Add is not among them.
        const bool toRowButton = now == remove_ || now == up_ || now == properties_ || now == down_;
        editor_.ListLostFocus(toRowButton);
        ApplyControls();
      });
  connect(add_, &QPushButton::clicked, this, [this] { RunAddFile(core::AddFileMode::kAdd); });
  connect(properties_, &QPushButton::clicked, this,
          [this] { RunAddFile(core::AddFileMode::kProperties); });
  // These buttons gray themselves when they have done their work: the
  // focus goes back to the list they work on before that, or Qt would hand
  // it on to the next field in the chain (Package Name, text selected) and
  // the user's next key would overwrite it.
  const std::pair<QPushButton*, bool (core::ProjectEditor::*)()> rowCommands[] = {
      {remove_, &core::ProjectEditor::RemovePartitionRow},
      {up_, &core::ProjectEditor::MoveRowUp},
      {down_, &core::ProjectEditor::MoveRowDown}};
  for (const auto& [button, command] : rowCommands) {
    connect(button, &QPushButton::clicked, this, [this, button = button, command = command] {
      if (QApplication::focusWidget() == button) list_->setFocus(Qt::OtherFocusReason);
      (editor_.*command)();
      // The commands' bool results are not used; Refresh rebuilds the list, and ApplyControls
      // restores the selection from the editor.
      Refresh();
    });
  }
}

// Drops the qApp connection in the body, before the base destructors delete list_ and the buttons.
// Their deletion can move focus and would otherwise run the lambda against widgets being
// destroyed.
EditorWidget::~EditorWidget() { disconnect(focusWatch_); }

void EditorWidget::RunAddFile(core::AddFileMode mode) {
  // The editor stays disabled while the modal dialog runs. The dialog is parented to the top-level
  // window rather than this widget, and Refresh afterwards shows whatever it changed.
  setEnabled(false);
  AddFileDialog dialog(editor_, ui_, mode, window());
  dialog.exec();
  setEnabled(true);
  Refresh();
}

void EditorWidget::Refresh() {
  const auto& fields = editor_.Fields();
  // The blockers last until the function returns, so setText, setCurrentIndex and clear cannot
  // call back into the editor through the connected signals.
  const QSignalBlocker blockName(name_), blockOptions(options_), blockRetries(retries_),
      blockDelay(delay_), blockDevice(device_), blockList(list_);
  // Each text is compared before setText, which leaves an unchanged field's cursor and selection
  // alone, since setText moves the cursor and drops the selection.
  if (name_->text() != Q(fields.packageName)) name_->setText(Q(fields.packageName));
  if (options_->text() != Q(fields.customOptions)) options_->setText(Q(fields.customOptions));
  if (retries_->text() != Q(fields.maxRetries)) retries_->setText(Q(fields.maxRetries));
  if (delay_->text() != Q(fields.retryDelay)) delay_->setText(Q(fields.retryDelay));
  {
    // The checkboxes are blocked separately, because toggled would otherwise call SetCheck with
    // the values just read.
    const QSignalBlocker a(clearAlt_), b(closeApps_), c(clearPersist_), d(useAlt_);
    clearAlt_->setChecked(fields.clearAltStorage);
    closeApps_->setChecked(fields.closeApps);
    clearPersist_->setChecked(fields.clearPersistStorage);
    useAlt_->setChecked(fields.useAltStorage);
  }
  device_->setCurrentIndex(editor_.SelectedDevice());
  // The list is rebuilt from scratch each time; ApplyControls then reselects the editor's selected
  // row.
  list_->clear();
  // The state's rows through the editor's device list: the list shows row i
  // as item i, always.
  for (const auto& row : editor_.Rows()) {
    list_->addTopLevelItem(new QTreeWidgetItem({Q(row.typeName), Q(row.imagePath)}));
  }
  ApplyControls();
}

void EditorWidget::ApplyControls() {
  const auto& controls = editor_.Controls();
  // A single fields flag enables Add and all the text and option fields together; Clear Persistent
  // Storage, the row buttons and the device list each have their own flag.
  for (QWidget* widget : std::initializer_list<QWidget*>{add_, clearAlt_, closeApps_, useAlt_,
                                                         name_, retries_, delay_, options_}) {
    widget->setEnabled(controls.fields);
  }
  clearPersist_->setEnabled(controls.clearPersist);
  for (QWidget* widget : {properties_, remove_, up_, down_})
    widget->setEnabled(controls.rowButtons);
  device_->setEnabled(controls.deviceList);
  // Blocking the list keeps clearSelection and setSelected from firing itemSelectionChanged, which
  // would call SelectRow and this function again.
  const QSignalBlocker block(list_);
  if (editor_.SelectedRow() < 0) {
    list_->clearSelection();
    list_->setCurrentItem(nullptr);
  } else if (QTreeWidgetItem* item = list_->topLevelItem(editor_.SelectedRow())) {
    item->setSelected(true);
  }
}

// ---- The main window ------------------------------------------------------------------

MainWindow::MainWindow(core::BuilderState& state, bool endLoopOnQuit)
    : state_(state), endLoopOnQuit_(endLoopOnQuit), ui_(this, &state) {
  setObjectName("ROMLIFT Package Builder");
  setWindowTitle("ROMLIFT Package Builder");
  // Page 0 of the stack is the background; ShowEditor adds the editor as a further page.
  stack_ = new QStackedWidget(this);
  background_ = new Background(stack_);
  stack_->addWidget(background_);
  setCentralWidget(stack_);
  wait_ = new WaitDlg(this);
  // The presenter is created before BuildMenu, because RecentProjectsChanged and UpdateFileMenu
  // both call into it.
  presenter_ = std::make_unique<core::MainPresenter>(state_, ui_, *this);
  BuildMenu();
  setFixedSize(kMainWidth, kMainHeight);
}

MainWindow::~MainWindow() {
  // The editor refers to the presenter's project editor: it goes first.
  delete editorWidget_;
  editorWidget_ = nullptr;
  // Clears the state's message sink only if it points at this window's ui_, which is destroyed
  // with the window.
  if (state_.messages == &ui_) state_.messages = nullptr;
}

QAction* MainWindow::AddCommand(QMenu* menu, const char* text, const char* id,
                                void (core::MainPresenter::*command)()) {
  QAction* action = menu->addAction(text);
  action->setObjectName(id);
  // Calls the command's member pointer on the presenter; each action carries only which method to
  // call.
  connect(action, &QAction::triggered, this, [this, command] { (presenter_.get()->*command)(); });
  return action;
}

void MainWindow::BuildMenu() {
  menuBar()->clear();
  fileMenu_ = Named(menuBar()->addMenu("&File"), "FileMenu");
  AddCommand(fileMenu_, "&New", "40017", &core::MainPresenter::NewProject);
  AddCommand(fileMenu_, "&Open", "40018", &core::MainPresenter::Open);
  AddCommand(fileMenu_, "&Save", "40019", &core::MainPresenter::Save);
  AddCommand(fileMenu_, "Save &As ...", "40020", &core::MainPresenter::SaveAs);
  AddCommand(fileMenu_, "&Generate APF", "40005", &core::MainPresenter::GenerateApf);
  AddCommand(fileMenu_, "&Install APF", "40023", &core::MainPresenter::InstallApf);
  AddCommand(fileMenu_, "Generate &Local Mode", "40026", &core::MainPresenter::GenerateLocalMode);
  AddCommand(fileMenu_, "Gene&rate APD File", "40024", &core::MainPresenter::GenerateApd);
  AddCommand(fileMenu_, "Convert &BMP to Hex", "40030", &core::MainPresenter::ConvertBmp);
  AddCommand(fileMenu_, "WM5/WM6 CAR A&pplication Image", "40028", &core::MainPresenter::BuildCar);
  AddCommand(fileMenu_, "CE6/CE7/WM5/WM6 GAR Applica&tion Image", "40032",
             &core::MainPresenter::BuildGar);
  AddCommand(fileMenu_, "&Close", "40022", &core::MainPresenter::Close);
  // The two separators bracket the recent projects: RecentProjectsChanged inserts each entry
  // before secondSeparator_, so the entries appear between the separators in list order.
  firstSeparator_ = fileMenu_->addSeparator();
  secondSeparator_ = fileMenu_->addSeparator();
  AddCommand(fileMenu_, "E&xit", "40006", &core::MainPresenter::Exit);
  QMenu* help = Named(menuBar()->addMenu("&Help"), "HelpMenu");
  AddCommand(help, "&About ROMLIFT Package Builder...", "40007", &core::MainPresenter::About);
  // The enabled states are recomputed each time the File menu opens, not only when the presenter
  // reports a change.
  connect(fileMenu_, &QMenu::aboutToShow, this, [this] { UpdateFileMenu(); });
  RecentProjectsChanged();
  UpdateFileMenu();
}

void MainWindow::RecentProjectsChanged() {
  for (QAction* action : recentActions_) {
    // The action may be the one being triggered: it goes later, and at
    // once out of the menu and out of reach of its number.
    fileMenu_->removeAction(action);
    // deleteLater keeps the action alive as a child of fileMenu_ until the event loop runs, so its
    // name is cleared to stop findChild matching it in the meantime.
    action->setObjectName(QString());
    action->deleteLater();
  }
  recentActions_.clear();
  // The list stops at the first empty entry, so any entries after a gap are not shown. The third
  // entry (i = 2) is named "30002", and its action passes 2 to OpenRecent.
  for (std::size_t i = 0; i < state_.recentProjects.size(); ++i) {
    if (state_.recentProjects[i].empty()) break;
    auto* action = new QAction(Q(state_.recentProjects[i]), fileMenu_);
    action->setObjectName(QString::number(30000 + static_cast<int>(i)));
    connect(action, &QAction::triggered, this, [this, i] { presenter_->OpenRecent(i); });
    fileMenu_->insertAction(secondSeparator_, action);
    recentActions_.push_back(action);
  }
  UpdateFileMenu();
}

void MainWindow::UpdateFileMenu() {
  // Actions are matched by the object names set in BuildMenu; an id with no matching action is
  // skipped, and all the recent entries share a single flag.
  const core::FileMenuState menu = presenter_->UpdateFileMenu();
  const std::pair<const char*, bool> states[] = {
      {"40017", menu.newProject},    {"40018", menu.open},        {"40019", menu.save},
      {"40020", menu.saveAs},        {"40005", menu.generate},    {"40023", menu.install},
      {"40026", menu.generateLocal}, {"40024", menu.generateApd}, {"40030", menu.convertBmp},
      {"40028", menu.car},           {"40032", menu.gar},         {"40022", menu.close},
      {"40006", menu.exit}};
  for (const auto& [id, enabled] : states) {
    if (auto* action = fileMenu_->findChild<QAction*>(id)) action->setEnabled(enabled);
  }
  for (QAction* action : recentActions_) action->setEnabled(menu.recent);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // The window itself is never closed by the request: the presenter decides,
  // and Quit ends the program.
  event->ignore();
  presenter_->CloseRequest();
}

// Replaces any earlier editor. The size takes the editor's hint, raised to at least 580 by 440: a
// 560 by 470 hint gives 584 wide and 474 plus the menu bar's height tall.
void MainWindow::ShowEditor(core::ProjectEditor& editor) {
  delete editorWidget_;
  editorWidget_ = new EditorWidget(editor, ui_, stack_);
  stack_->addWidget(editorWidget_);
  stack_->setCurrentWidget(editorWidget_);
  const QSize size = editorWidget_->sizeHint().expandedTo(QSize(580, 440));
  setFixedSize(size.width() + 4, size.height() + menuBar()->sizeHint().height() + 4);
  UpdateFileMenu();
}

void MainWindow::CloseEditor() {
  if (editorWidget_ != nullptr) {
    stack_->removeWidget(editorWidget_);
    delete editorWidget_;
    editorWidget_ = nullptr;
  }
  stack_->setCurrentWidget(background_);
  // Back to the background's fixed size; the File menu's states are refreshed for a window with no
  // project.
  setFixedSize(kMainWidth, kMainHeight);
  UpdateFileMenu();
}

void MainWindow::Quit() {
  // The flag is recorded even when the loop is not ended, so callers can check QuitRequested().
  quitRequested_ = true;
  hide();
  if (endLoopOnQuit_) QCoreApplication::exit(0);
}

void MainWindow::SetEditorEnabled(bool enabled) {
  if (editorWidget_ != nullptr) editorWidget_->setEnabled(enabled);
}

bool MainWindow::RunNewProjectDialog() {
  // Each Run function shows a modal dialog and returns true only when the dialog is accepted.
  NewProjectDialog dialog(state_, this);
  return dialog.exec() == QDialog::Accepted;
}

bool MainWindow::RunGenerateDialog(core::GenerateDialogPresenter& presenter) {
  GenerateDialog dialog(presenter, ui_, this);
  return dialog.exec() == QDialog::Accepted;
}

bool MainWindow::RunInstallDialog(core::InstallDialogPresenter& presenter) {
  InstallDialog dialog(presenter, this);
  return dialog.exec() == QDialog::Accepted;
}

bool MainWindow::RunArchiveDialog(core::ArchiveDialogPresenter& presenter) {
  ArchiveDialog dialog(presenter, ui_, this);
  return dialog.exec() == QDialog::Accepted;
}

void MainWindow::ShowApdDialog(core::ApdDialogPresenter& presenter) {
  // At most one APD dialog exists. WA_DeleteOnClose deletes it when it closes, and the QPointer
  // then becomes null, so the next call creates a new one; while it exists, later calls only show
  // and raise it.
  if (apd_ == nullptr) {
    apd_ = new ApdDialog(presenter, this);
    apd_->setAttribute(Qt::WA_DeleteOnClose);
  }
  apd_->show();
  apd_->raise();
}

// A null QPointer here deletes nullptr, which does nothing when the dialog is already gone.
void MainWindow::CloseApdDialog() { delete apd_.data(); }

void MainWindow::ShowAbout(const std::string& version) {
  AboutBox box(version, this);
  box.exec();
}

void MainWindow::ShowStatus(const std::string& text) {
  // The status bar appears with the first text to show.
  if (text.empty() && findChild<QStatusBar*>() == nullptr) return;
  statusBar()->showMessage(QString::fromStdString(text));
}

// ---- Start -----------------------------------------------------------------------------

bool DisplayAvailable() {
  // Any of the three variables set to a non-empty value counts, including an explicitly chosen Qt
  // platform.
  for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

void StartupMessages::ShowWarning(std::string_view caption, std::string_view text) {
  if (!DisplayAvailable()) {
    std::cerr << caption << ": " << text << '\n';
    return;
  }
  // QApplication keeps references to argc and argv, so they are static and outlive it; an
  // application created here stays the instance that RunGui later finds and reuses.
  static int argc = 1;
  static char name[] = "rlm";
  static char* argv[] = {name, nullptr};
  if (QApplication::instance() == nullptr) new QApplication(argc, argv);
  QMessageBox::warning(nullptr, Q(caption), Q(text));
}

int RunGui(core::BuilderState& state) {
  if (!DisplayAvailable()) {
    std::cerr << "rlm: no display to show the package builder on (DISPLAY and WAYLAND_DISPLAY "
                 "are not set); run rlm with switches for batch mode\n";
    return 1;
  }
  static int argc = 1;
  static char name[] = "rlm";
  static char* argv[] = {name, nullptr};
  // An existing application is reused; owned deletes one only if it was created here, when RunGui
  // returns.
  QApplication* app = qobject_cast<QApplication*>(QApplication::instance());
  std::unique_ptr<QApplication> owned;
  if (app == nullptr) {
    owned = std::make_unique<QApplication>(argc, argv);
    app = owned.get();
  }
  platform::desktop::RegistryStore store(platform::desktop::RegistryStore::DefaultPath());
  const platform::desktop::SecretBox secrets(platform::desktop::SecretBox::DefaultKeyPath());
  const bool loaded = store.Load();
  if (loaded) {
    core::ReadRecentSessions(state, store, secrets);
    core::ReadRecentProjects(state, store);
  }
  int code = 0;
  {
    // The window lives in its own block, so it and its presenter are destroyed before the recent
    // lists are written.
    MainWindow window(state, true);
    window.show();
    // A project named on the command line opens before the loop starts, and opening it may already
    // quit.
    if (!state.project.projectPath.empty()) window.Presenter().OpenCommandLineProject();
    // QCoreApplication::exit does nothing while no loop is running, so a quit during the
    // command-line open is checked here instead of starting the loop.
    if (!window.QuitRequested()) code = app->exec();
  }
  // A store that could not be read is not overwritten with empty lists.
  if (loaded) {
    core::WriteRecentSessions(state, store, secrets);
    core::WriteRecentProjects(state, store);
  }
  return code;
}

}  // namespace builder::gui
