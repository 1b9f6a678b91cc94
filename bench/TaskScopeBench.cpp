// The cost of starting a coroutine in a task scope that already holds 10, 10,000 or 100,000
// running ones: the spawn alone, then the spawn with the run and the end of the short task;
// then the table of handles alone.

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <vector>

#include "async/OneShot.hpp"
#include "async/TaskHandle.hpp"
#include "async/TaskScope.hpp"

namespace {

using namespace kestro;

constexpr int batch = 1000;

// A scope with `pending` coroutines that wait until the end of the benchmark.
struct PendingScope {
  explicit PendingScope(std::int64_t pending) {
    gates.resize(static_cast<std::size_t>(pending));
    for (const auto &gate : gates) {
      auto waiter = [gate]() -> Awaitable<void> { co_await gate.value(); };
      scope.spawn(context.get_executor(), std::move(waiter), "pending");
    }
    context.poll();
  }
  ~PendingScope() {
    for (const auto &gate : gates) {
      gate.resume();
    }
    context.restart();
    context.poll();
  }

  boost::asio::io_context context;
  std::vector<OneShot<void>> gates;
  TaskScope scope;
};

void SpawnBeside(benchmark::State &state) {
  PendingScope pending(state.range(0));
  auto quick = []() -> Awaitable<void> { co_return; };
  for (auto _ : state) {
    for (int n = 0; n < batch; ++n) {
      benchmark::DoNotOptimize(pending.scope.spawn(pending.context.get_executor(), quick, "quick"));
    }
    state.PauseTiming();
    pending.context.restart();
    pending.context.poll();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * batch);
  state.counters["pending"] = static_cast<double>(pending.scope.runningCount());
}

void SpawnRunAndEndBeside(benchmark::State &state) {
  PendingScope pending(state.range(0));
  auto quick = []() -> Awaitable<void> { co_return; };
  for (auto _ : state) {
    for (int n = 0; n < batch; ++n) {
      pending.scope.spawn(pending.context.get_executor(), quick, "quick");
    }
    pending.context.restart();
    pending.context.poll();
  }
  state.SetItemsProcessed(state.iterations() * batch);
}

} // namespace

BENCHMARK(SpawnBeside)->Arg(10)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(SpawnRunAndEndBeside)->Arg(10)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

namespace {

// The scope's table alone, beside the same numbers of held slots: a reserve, fill and removal
// each, as a spawn and the end of its task do.
void SlotTableBeside(benchmark::State &state) {
  kestro::detail::TaskSlots slots;
  for (std::int64_t n = 0; n < state.range(0); ++n) {
    slots.reserve();
  }
  std::vector<kestro::detail::TaskSlots::Key> keys(batch);
  const kestro::TaskHandle empty;
  for (auto _ : state) {
    for (auto &key : keys) {
      key = slots.reserve();
      slots.fill(key, empty);
    }
    for (const auto &key : keys) {
      slots.remove(key);
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
}

} // namespace

BENCHMARK(SlotTableBeside)->Arg(10)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);
