#pragma once

// The notice `kestrow` shows when started without a mode: an information box titled "Kestro"
// with one OK button, closed by the button, Return, Escape or the close box.

#include <QMessageBox>
#include <memory>

namespace kestro {

std::unique_ptr<QMessageBox> makeUsageNotice();

} // namespace kestro
