#pragma once

// A window's structure as JSON, for tests that compare windows without comparing pixels: its
// title and size, and its visible labels and controls in creation order.

#include <QWidget>
#include <nlohmann/json.hpp>

namespace kestro {

nlohmann::json describeWindow(const QWidget &window);

} // namespace kestro
