#pragma once

// The role Claude Code's hook entries play for the host's supervision, below both sides: the
// family's folder of src/connectors fills it, the host calls it, and neither includes the other.

namespace kestro {

// Claude Code's hook entries in its user settings, which hand the events of desktop sessions to
// the host's hook server through the hook script in the support folder. Blocking file work.
class HostClaudeHooks {
public:
  virtual ~HostClaudeHooks() = default;
  // Whether every entry is there in its current form, read from disk; false on a read problem.
  virtual bool isInstalled() const = 0;
  // Writes the script and the entries; throws when the settings cannot be read or written.
  virtual void install() = 0;
  // Removes the entries and the script; throws like `install`.
  virtual void uninstall() = 0;
  // Brings entries an older version wrote up to date; true when it rewrote any. Installs nothing
  // where there is none; throws like `install`.
  virtual bool upgradeIfNeeded() = 0;
};

} // namespace kestro
