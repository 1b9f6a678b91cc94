// The relay command journal's log as the daemon opens it at start, fed as the log's contents
// (the first byte: 0 to 127 the log of this computer, else that log after a journal of the
// earlier one-document form holding the same bytes; either way with zeroed room after it when
// the byte is odd).
// Whatever the log holds, opening it stays within the journal's bounds, every result waiting in
// the outbox belongs to a command the journal knows, and a second start after the first one's
// changes reached the disk finds the same commands, the same answers and the same outbox: a
// restart changes nothing another restart would undo.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "agent_core/relay/RelayCommandJournal.hpp"
#include "fuzz/FuzzSupport.hpp"

namespace {

using namespace kestro;

std::shared_ptr<Clock> clock() {
  static const auto fixed = std::make_shared<fuzz::FixedClock>(1714555800000);
  return fixed;
}

using EntryState = std::tuple<bool, bool, std::optional<CommandResult>, std::optional<std::string>>;

struct State {
  std::map<std::string, EntryState> entries;
  std::map<std::string, EntryState> refusals;
  std::vector<CommandResult> outbox;
  bool operator==(const State &) const = default;
};

std::map<std::string, EntryState>
statesOf(const RelayCommandJournal::Entries &entries) {
  std::map<std::string, EntryState> out;
  for (const auto &[id, entry] : entries) {
    // The task a start made counts while its result is to come; the result then names it.
    std::optional<CommandResult> result;
    if (entry.result) {
      result = *entry.result;
    }
    std::optional<std::string> task;
    if (entry.taskId && !entry.answered) {
      task = *entry.taskId;
    }
    out.emplace(id.str(), EntryState{entry.answered, entry.delivered, std::move(result), std::move(task)});
  }
  return out;
}

// Opens the journal, lets its first changes reach the disk and returns what it holds.
State opened(boost::asio::io_context &io, const std::filesystem::path &file) {
  auto journal = RelayCommandJournal::open(io.get_executor(), file, "agent-1", clock());
  State state{statesOf(journal->entries()),
              statesOf(journal->refusals()),
              {journal->outbox().begin(), journal->outbox().end()}};
  if (journal->outboxBytes() > RelayCommandJournal::maxOutboxBytes) {
    fuzz::fail();
  }
  for (const auto &result : state.outbox) {
    if (journal->find(result.commandId) == nullptr) {
      fuzz::fail();
    }
  }
  bool done = false;
  boost::asio::co_spawn(
      io,
      [&]() -> Awaitable<void> {
        co_await journal->quiet();
        done = true;
      },
      boost::asio::detached);
  io.restart();
  io.run();
  if (!done) {
    fuzz::fail();
  }
  journal.reset();
  io.restart();
  io.run();
  return state;
}

} // namespace

KESTRO_FUZZ_TARGET(journal_log) {
  const fuzz::Input input(data, size);
  const auto folder = fuzz::scratchFolder() / "journal";
  std::filesystem::remove_all(folder);
  const auto file = folder / "relay-commands.json";
  std::string bytes(input.rest);
  if (input.selector % 2 == 1) {
    bytes += std::string(4096, '\0');
  }
  fuzz::writeFile(input.selector < 128 ? RelayCommandJournal::logFile(file) : file, bytes);
  boost::asio::io_context io;
  const State first = opened(io, file);
  const State second = opened(io, file);
  if (first != second) {
    fuzz::fail();
  }
  return 0;
}
