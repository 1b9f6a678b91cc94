#pragma once

// kestro-phone-sim: a command-line phone for tests and offline trials. Its words and options
// are listed by `kestro-phone-sim help`. Exit codes: 0 success, 1 a failure on the way (the
// relay refused, nothing came in time, a record did not open, a command result that is not ok),
// 2 input that cannot be used (unknown words or options, bad JSON, a link that does not parse).

namespace kestro::sim {

int runPhoneSimulator(int argc, char **argv);

} // namespace kestro::sim
