/*
 * Ends the companion programs and then captions the window; without a form only the caption step
 * is skipped.
 */
#include "app/form_create.h"

#include <QString>

#include "app/companions.h"
#include "firmware/image_store.h"
#include "ui/panel.h"

namespace qx14 {

void FormCreate() {
  TerminateCompanions();
  if (Panel* form = Form())
    form->SetCaption(QString::fromUtf8(kCaptionPrefix) + QString::fromLatin1(ImageVersion) +
                     QString::fromUtf8(kCaptionSuffix));
}

}  // namespace qx14
