// The text of the hook script that Claude Code runs for each hook event.
//
// It sends the payload unchanged to the loopback hook server named by the port file beside it,
// with the secret from the curl configuration file beside it (never on the command line), and
// prints the server's answer only for a successful response: with --fail an error body is never
// printed, since whatever the script prints becomes the hook's output. A payload of a permission
// request may wait up to 1800 s for the phone; anything else 3 s. Every failure ends quietly
// with exit code 0, so the hook never makes Claude Code fail. The payload and answer copies are
// owner-only and removed on exit.
//
// Claude Code ends a hook by signalling its process group, for some events (StopFailure) right
// after starting it. Such an event is still reported: the script and curl ignore the signal and
// end within their 3 s. A held permission request instead ends on the signal, so that the hook
// server sees the call go away when Claude Code no longer waits for the answer.

#include "connectors/claude/ClaudeHookInstaller.hpp"

namespace kestro::ClaudeHookInstaller {

const std::string &script() {
  static const std::string text =
      R"SCRIPT(# Kestro Claude Code hook (script version 2). Written by Kestro; safe to delete.
# Forwards the hook payload on standard input to the local Kestro agent and prints its answer.
# Always exits 0, so that the hook never makes Claude Code fail.
trap '' HUP INT TERM
dir=${0%/*}
port=$(sed -n 's/.*"port"[[:space:]]*:[[:space:]]*\([0-9][0-9]*\).*/\1/p' "$dir/agent.json" 2>/dev/null | head -n 1)
case $port in
'' | *[!0-9]* | ??????*) exit 0 ;;
esac
[ "$port" -gt 0 ] && [ "$port" -le 65535 ] || exit 0
umask 077
payload=$(mktemp "${TMPDIR:-/tmp}/kestro-claude-hook.XXXXXX" 2>/dev/null) || exit 0
answer=$(mktemp "${TMPDIR:-/tmp}/kestro-claude-hook.XXXXXX" 2>/dev/null) || { rm -f "$payload"; exit 0; }
trap 'rm -f "$payload" "$answer"' EXIT
cat >"$payload" || exit 0
limit=3
if grep -qF '"PermissionRequest"' "$payload" 2>/dev/null; then limit=1800; fi
set -- -q --silent --fail --noproxy '*' --max-time "$limit" -H 'Content-Type: application/json' -H 'Expect:' --data-binary "@$payload" -o "$answer"
if [ -f "$dir/agent-secret.curlrc" ]; then set -- "$@" -K "$dir/agent-secret.curlrc"; fi
set -- "$@" "http://127.0.0.1:$port/hooks/claude"
if [ "$limit" = 3 ]; then
  # Signals stay ignored: the event still reaches the agent while Claude Code ends its hooks.
  curl "$@" 2>/dev/null && cat "$answer" 2>/dev/null
else
  # A held request ends when Claude Code stops waiting for it, so that the agent sees it go.
  trap 'kill "$request" 2>/dev/null; exit 0' HUP INT TERM
  curl "$@" 2>/dev/null &
  request=$!
  wait "$request" && cat "$answer" 2>/dev/null
fi
exit 0)SCRIPT";
  return text;
}

} // namespace kestro::ClaudeHookInstaller
