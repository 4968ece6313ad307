#include "sim/demo/demo.h"

#include <QAbstractItemModel>
#include <QScreen>
#include <algorithm>

#include "device/commands.h"
#include "ui/tmform.h"

namespace qx14::demo {

Placement PlaceBeside(const QRect& screen, const QRect& main_frame, const QSize& side_frame, int gap) {
  Placement p{main_frame.topLeft(), {}};
  const int pair_width = main_frame.width() + gap + side_frame.width();
  if (main_frame.x() + pair_width > screen.x() + screen.width()) {
    // Centre the pair instead; a screen too narrow for both keeps the main window's left edge on it.
    p.main.setX(screen.x() + std::max(0, (screen.width() - pair_width) / 2));
  }
  // Top edges stay aligned; both go up as far as the taller one needs to fit.
  const int pair_height = std::max(main_frame.height(), side_frame.height());
  const int lowest_top = screen.y() + screen.height() - pair_height;
  p.main.setY(std::max(screen.y(), std::min(main_frame.y(), lowest_top)));
  p.side = QPoint(p.main.x() + main_frame.width() + gap, p.main.y());
  return p;
}

SimWindow* AttachSimulator(TMForm& form, sim::SimBackend& backend, sim::Instrument& instrument, int plug_delay_ms) {
  auto* sim = new SimWindow(backend, instrument);
  // The simulator talks to the form's backend, so it goes when the form goes.
  QObject::connect(&form, &QObject::destroyed, sim, [sim] { delete sim; });

  // The form is shown (and centred) once the loop runs; only then are its frame and screen known.
  QTimer::singleShot(0, sim, [sim, &form] {
    sim->show();
    QScreen* screen = form.screen();
    if (!screen) return;
    form.KeepPlacement();
    const Placement p = PlaceBeside(screen->availableGeometry(), form.frameGeometry(),
                                    sim->frameGeometry().size(), kWindowGap);
    form.move(p.main);
    sim->move(p.side);
  });
  QTimer::singleShot(plug_delay_ms, sim, &SimWindow::Plug);
  return sim;
}

DemoTrace::DemoTrace(TMForm& form, SimWindow& sim, sim::Instrument& instrument, const QString& path,
                     QObject* parent)
    : QObject(parent), form_(form), sim_(sim), instrument_(instrument), file_(path) {
  if (!file_.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
    qWarning("demo trace: open %s: %s", qPrintable(path), qPrintable(file_.errorString()));
    return;
  }
  // Log lines are written as they come, so that a clear followed by new lines is never missed.
  QAbstractItemModel* log = form_.LB->model();
  connect(log, &QAbstractItemModel::rowsInserted, this, [this](const QModelIndex&, int first, int last) {
    for (int row = first; row <= last; ++row) Write(QStringLiteral("log ") + form_.LB->item(row)->text());
  });
  connect(log, &QAbstractItemModel::modelReset, this, [this] { Write(QStringLiteral("log-cleared")); });
  connect(log, &QAbstractItemModel::rowsRemoved, this, [this] { Write(QStringLiteral("log-cleared")); });
  timer_.setInterval(kIntervalMs);
  connect(&timer_, &QTimer::timeout, this, &DemoTrace::Sample);
  timer_.start();
}

void DemoTrace::Write(const QString& line) {
  if (!file_.isOpen()) return;
  file_.write(line.toUtf8() + '\n');
  file_.flush();
}

void DemoTrace::Emit(QString& last, const QString& line) {
  if (line == last) return;
  last = line;
  Write(line);
}

void DemoTrace::Sample() {
  if (!controls_written_ && sim_.isVisible()) {
    controls_written_ = true;
    for (QWidget* w : sim_.findChildren<QWidget*>()) {
      if (w->objectName().isEmpty() || w->objectName().startsWith(u"qt_")) continue;
      // Near the left edge: a check box takes clicks on its box and text only.
      const QPoint centre = w->mapTo(&sim_, QPoint(std::min(10, w->width() / 2), w->height() / 2));
      Write(QStringLiteral("control %1 %2 %3").arg(w->objectName()).arg(centre.x()).arg(centre.y()));
    }
  }
  Emit(caption_, QStringLiteral("caption ") + form_.windowTitle());
  Emit(b1_, QStringLiteral("b1 %1").arg(form_.B1->isEnabled() ? 1 : 0));
  Emit(label_, QStringLiteral("label ") + form_.Label1->text());
  Emit(pr1_, QStringLiteral("pr1 %1 %2").arg(form_.Pr1->value()).arg(form_.Pr1->maximum()));

  QString version;
  for (char c : instrument_.VersionText()) version += (c > ' ' && c < 0x7F) ? QChar(c) : QChar(u'?');
  Emit(sim_state_, QStringLiteral("sim plugged=%1 valid=%2 version=%3 pages=%4")
                       .arg(sim_.Plugged() ? 1 : 0)
                       .arg(instrument_.Cell(cellFirmwareValid))
                       .arg(version)
                       .arg(sim_.PagesStored()));
}

}  // namespace qx14::demo
