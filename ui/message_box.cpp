#include "ui/message_box.h"

#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QPushButton>
#include <QWindow>
#include <algorithm>
#include <vector>

namespace qx14 {

namespace {

// The window the boxes stay in front of (BoxesAbove), and the boxes open now, the latest last.
QPointer<QWidget> g_above;
std::vector<QPointer<QMessageBox>> g_open;

// Not application-modal: QDialog::exec() would block the window, which stays usable here.
// Our own loop still holds the caller until the box is closed, or until the application ends.
void Wait(QMessageBox& box) {
  box.setObjectName(QString::fromLatin1(kMessageBoxName));
  box.setTextFormat(Qt::PlainText);
  box.setWindowModality(Qt::NonModal);
  if (g_above && g_above->windowHandle()) {
    // Without it a click on the window raises the window over the box, which then waits unseen.
    box.winId();
    box.windowHandle()->setTransientParent(g_above->windowHandle());
  }
  g_open.emplace_back(&box);
  QEventLoop loop;
  QObject::connect(&box, &QDialog::finished, &loop, &QEventLoop::quit);
  box.show();
  box.raise();
  box.activateWindow();
  loop.exec(QEventLoop::DialogExec);
  g_open.erase(std::remove(g_open.begin(), g_open.end(), &box), g_open.end());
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

BoxesAbove::BoxesAbove(QWidget* window) : previous_(g_above) { g_above = window; }
BoxesAbove::~BoxesAbove() { g_above = previous_; }

bool RaiseOpenBox() {
  for (auto it = g_open.rbegin(); it != g_open.rend(); ++it) {
    QMessageBox* box = it->data();
    if (!box || !box->isVisible()) continue;
    box->showNormal();
    box->raise();
    box->activateWindow();
    return true;
  }
  return false;
}

}  // namespace qx14
