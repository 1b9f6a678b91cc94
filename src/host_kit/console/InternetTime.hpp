#pragma once

// The strict ISO-8601 internet date-time the pairing offers carry: "2026-01-02T03:04:05Z" or with
// a numeric offset ("+08:00"); no fraction, no missing zone. These texts come from the relay and
// the phones, so a time the system clock cannot hold (before September 1677 or after April 2262)
// does not read.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kestro::InternetTime {

std::optional<std::chrono::system_clock::time_point> parse(std::string_view text);

// The time as this computer's local time, "2026-01-02 11:04:05", for people. A fraction of a
// second is dropped before reading; a text that does not read comes back unchanged.
std::string localText(std::string_view text);

} // namespace kestro::InternetTime
