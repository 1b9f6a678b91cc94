/*
 * Builds the usage box and hands it to the caller not yet shown, without a parent widget and owned
 * by the returned pointer.
 */
#include "host_kit/ui/UsageNotice.hpp"

#include "host_kit/desktop/WindowlessEntry.hpp"
#include "host_kit/ui/MessageBoxes.hpp"

namespace kestro {

std::unique_ptr<QMessageBox> makeUsageNotice() {
  // Title and text go in with explicit lengths, so neither needs a terminating null.
  auto box = std::make_unique<QMessageBox>(
      QMessageBox::Information,
      QString::fromUtf8(WindowlessEntry::usageTitle.data(),
                        static_cast<qsizetype>(WindowlessEntry::usageTitle.size())),
      QString::fromUtf8(WindowlessEntry::usageText.data(),
                        static_cast<qsizetype>(WindowlessEntry::usageText.size())),
      QMessageBox::Ok);
  box->setObjectName(QStringLiteral("usageNotice"));
  box->setEscapeButton(QMessageBox::Ok);
  nameButtons(*box);
  return box;
}

} // namespace kestro
