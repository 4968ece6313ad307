#include "ui/message_box.h"

#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QPushButton>

namespace qx14 {

namespace {

// Not application-modal: QDialog::exec() would block the window, which stays usable here.
// Our own loop still holds the caller until the box is closed, or until the application ends.
void Wait(QMessageBox& box) {
  box.setObjectName(QString::fromLatin1(kMessageBoxName));
  box.setTextFormat(Qt::PlainText);
  box.setWindowModality(Qt::NonModal);
  QEventLoop loop;
  QObject::connect(&box, &QDialog::finished, &loop, &QEventLoop::quit);
  box.show();
  box.raise();
  box.activateWindow();
  loop.exec(QEventLoop::DialogExec);
}

}  // namespace

void ShowDesktopMessageBox(const QString& text, const QString& caption, BoxIcon icon) {
  QMessageBox box(icon == BoxIcon::Error ? QMessageBox::Critical : QMessageBox::NoIcon, caption, text,
                  QMessageBox::Ok);
  Wait(box);
}

bool ShowDesktopQuestionBox(const QString& text) {
  QMessageBox box(QMessageBox::Question, QString(), text, QMessageBox::Yes | QMessageBox::No);
  box.setDefaultButton(QMessageBox::No);
  box.setEscapeButton(QMessageBox::No);
  box.button(QMessageBox::Yes)->setText(QStringLiteral("Да"));
  box.button(QMessageBox::No)->setText(QStringLiteral("Нет"));
  // An application that ends while the box waits leaves it unanswered: that is No as well.
  box.setResult(QMessageBox::No);
  Wait(box);
  return box.clickedButton() == box.button(QMessageBox::Yes);
}

bool WithdrawDesktopQuestion(const QString& text) {
  bool withdrawn = false;
  for (QWidget* window : QApplication::topLevelWidgets()) {
    auto* box = qobject_cast<QMessageBox*>(window);
    if (!box || box->objectName() != QLatin1String(kMessageBoxName) || !box->isVisible() || box->text() != text)
      continue;
    box->done(QMessageBox::No);
    withdrawn = true;
  }
  return withdrawn;
}

void InstallDesktopMessageBox() {
  SetMessageBoxHook(&ShowDesktopMessageBox);
  SetQuestionBoxHook(&ShowDesktopQuestionBox);
}

}  // namespace qx14
