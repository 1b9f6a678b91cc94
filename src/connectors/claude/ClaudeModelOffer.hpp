#pragma once

// The models and efforts the Claude connector offers the phone. The offer is one option per
// model family, named with the newest version seen in the sessions' transcripts, with the effort
// levels the installed `claude` program lists in its help text for the families that take one.
// While those levels are unknown there is no offer at all. Every change goes to the connector
// registry, which carries it to the phone in the next snapshot; `modelsChanged` tells the
// connector that a snapshot is owed.
//
// A serialised object on the main context, owned by the Claude connector. Its coroutines may
// interleave at their awaits: a help read whose program has meanwhile been replaced by a newer
// read is dropped.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "connector_kit/common/ConnectorRegistry.hpp"
#include "connectors/claude/ClaudeModels.hpp"

namespace kestro {

class ClaudeModelOffer : public std::enable_shared_from_this<ClaudeModelOffer> {
public:
  // The `claude` program to run, asked afresh each time; none when none is installed.
  using BinaryFunction = std::function<Awaitable<std::optional<std::string>>()>;

  struct Dependencies {
    BinaryFunction binary;
    std::shared_ptr<ConnectorRegistry> registry;
    // Required.
    std::shared_ptr<Clock> clock{};
    Duration helpTimeLimit = ClaudeModels::helpTimeLimit;
  };

  static std::shared_ptr<ClaudeModelOffer> make(Dependencies dependencies);

  // The first read when the connector is built: asks for the program once, reads its effort
  // levels and hands the offer (or none) to the registry.
  Awaitable<void> load();

  // One option per family while the effort levels are known; none otherwise.
  std::optional<std::vector<ModelOption>> modelOptions() const;

  // Reads the effort levels again when the program (links resolved) changed since the last
  // read, and hands a changed offer to the registry. Before every phone start and follow-up.
  Awaitable<void> refreshSupportedEfforts();

  // Records the version of a model name seen in a transcript when it is newer than the one known
  // for its family, and hands the changed offer to the registry.
  void noteModel(std::string_view name);

  const std::optional<std::vector<std::string>> &supportedEfforts() const {
    return supportedEfforts_;
  }
  // The program, links resolved, that the effort levels were read from.
  const std::optional<std::string> &effortsBinary() const { return effortsBinary_; }
  // The newest version seen per family id; never lowered, never cleared.
  const std::map<std::string, ClaudeModels::Version> &modelVersions() const {
    return modelVersions_;
  }
  // The registry's offer changed and a snapshot is owed.
  bool modelsChanged() const { return modelsChanged_; }
  // Called by the publication pass once it has broadcast the snapshot.
  void clearModelsChanged() { modelsChanged_ = false; }

private:
  explicit ClaudeModelOffer(Dependencies dependencies);

  void publish();

  Dependencies dependencies_;
  std::optional<std::vector<std::string>> supportedEfforts_;
  std::optional<std::string> effortsBinary_;
  std::map<std::string, ClaudeModels::Version> modelVersions_;
  bool modelsChanged_ = false;
};

} // namespace kestro
