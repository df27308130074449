// The builder's boxes, save question and choosers as Qt dialogs.  Choosers
// are Qt's own (not the desktop's native ones), so that they behave the
// same everywhere and can be answered in tests like any other dialog.
#pragma once

#include <QWidget>
#include <string>
#include <vector>

#include "builder/core/main_presenter.h"

namespace builder::gui {

class QtUserInterface : public core::UserInterface {
 public:
  // `state`, when given, is the project whose folder the choosers start in.
  explicit QtUserInterface(QWidget* parent, const core::BuilderState* state = nullptr)
      : parent_(parent), state_(state) {}

  void ShowWarning(std::string_view caption, std::string_view text) override;
  Answer AskYesNoCancel(std::string_view caption, std::string_view text) override;
  Result ChooseOpen(const core::FileDialogRequest& request, std::string& path) override;
  Result ChooseSave(const core::FileDialogRequest& request, std::string& path) override;
  bool ChooseFiles(const core::ChooserRequest& request, std::vector<std::string>& paths) override;
  bool ChooseFolder(std::string_view title, std::string& path) override;

  // Owner of the boxes and choosers: the active modal dialog when there is
  // one, else the main window.
  QWidget* Owner() const;

  // Where the choosers open: the folder of the project once one has been
  // opened or saved, else the folder rlm was started from.
  QString StartFolder() const;

 private:
  QWidget* parent_;
  const core::BuilderState* state_;
};

// "Name (*.a;*.b)" with the patterns "*.a;*.b" as a Qt name filter, which
// separates its patterns with blanks.
QString QtNameFilter(const std::string& name, const std::string& patterns);

inline QString Q(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}
inline std::string S(const QString& text) { return text.toStdString(); }

}  // namespace builder::gui
