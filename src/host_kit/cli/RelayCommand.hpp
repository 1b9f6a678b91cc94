#pragma once

// The arguments of `kestro relay`: show the daemon's relay, or ask it to switch to the
// production relay ("prod", "production"), the test relay ("test") or a URL, optionally
// allowing it to dissolve the pairing ("--unpair").

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestro {

struct RelayCommand {
  struct Show {
    bool operator==(const Show &) const = default;
  };
  struct SwitchRelay {
    std::string url; // as typed for a URL; the daemon judges it
    bool unpair = false;
    bool operator==(const SwitchRelay &) const = default;
  };

  std::variant<Show, SwitchRelay> action;

  // None for a usage error: more than one target, a target beginning with "-", or "--unpair"
  // without a target.
  static std::optional<RelayCommand> parse(const std::vector<std::string> &arguments);

  // A relay URL as the console shows it: a user name or password in it (a relay behind a login)
  // is replaced by "***", so it does not end up on a screen, in a terminal's scroll-back or in a
  // script's log. Text without a user part comes back unchanged.
  static std::string shownURL(std::string_view url);

  bool operator==(const RelayCommand &) const = default;
};

} // namespace kestro
