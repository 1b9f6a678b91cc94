#pragma once

// What kind of failure a Claude Code error is: a used-up usage allowance (with the moment it
// comes back when the text carries one), an expired or revoked sign-in, or no sign-in at all.
// Anything else gives no diagnosis.

#include <optional>
#include <string>
#include <string_view>

#include "protocol/records/FailureDiagnosis.hpp"

namespace kestro::ClaudeFailure {

// The error text of a print-mode run. Sign-in problems win over a usage limit.
std::optional<FailureDiagnosis> diagnosis(const std::optional<std::string> &text);
// A StopFailure hook call: its "error" category, and its details text.
std::optional<FailureDiagnosis> diagnosis(const std::optional<std::string> &category,
                                          const std::optional<std::string> &details);
// The reset moment a usage-limit text carries after its last "|" as Unix seconds (at least 9
// digits), as ISO-8601 text in UTC to the whole second.
std::optional<std::string> resetTime(std::string_view text);

} // namespace kestro::ClaudeFailure
