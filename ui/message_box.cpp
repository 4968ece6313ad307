#include "ui/message_box.h"

#include <QEventLoop>
#include <QMessageBox>

namespace qx14 {

void ShowDesktopMessageBox(const QString& text, const QString& caption, BoxIcon icon) {
  QMessageBox box(icon == BoxIcon::Error ? QMessageBox::Critical : QMessageBox::NoIcon, caption, text,
                  QMessageBox::Ok);
  box.setObjectName(QString::fromLatin1(kMessageBoxName));
  box.setTextFormat(Qt::PlainText);
  // Not application-modal: QDialog::exec() would block the window, which stays usable here.
  // Our own loop still holds the caller until the box is closed, or until the application ends.
  box.setWindowModality(Qt::NonModal);
  QEventLoop loop;
  QObject::connect(&box, &QDialog::finished, &loop, &QEventLoop::quit);
  box.show();
  box.raise();
  box.activateWindow();
  loop.exec(QEventLoop::DialogExec);
}

void InstallDesktopMessageBox() { SetMessageBoxHook(&ShowDesktopMessageBox); }

}  // namespace qx14
