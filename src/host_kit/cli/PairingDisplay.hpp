#pragma once

// The console pairing screen of `kestro pair`: the instructions, the pairing link as a QR code
// drawn with block characters, the link as text, a note on end-to-end encryption and the time
// left before the offer expires, followed by the waiting note when the command then waits for
// the scan. Writes and returns; never fails.

#include <chrono>
#include <string>
#include <string_view>

#include "host_kit/admin/AdminResponse.hpp"
#include "host_kit/console/Output.hpp"

namespace kestro::PairingDisplay {

void show(const PairingInfo &pairing, const Output &output,
          std::chrono::system_clock::time_point now, bool waiting = true);

// How soon the offer expires, worded to stand before "过期": "<n> 分钟后" (whole minutes,
// rounded to the nearest), "马上" under a minute or when past, the text unchanged when it is no
// ISO-8601 internet time.
std::string expiryText(std::string_view expiresAt, std::chrono::system_clock::time_point now);

} // namespace kestro::PairingDisplay
