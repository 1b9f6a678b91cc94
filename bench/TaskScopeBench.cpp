// The cost of starting a coroutine in a task scope that already holds 10, 10,000 or 100,000
// running ones: the spawn alone, then the spawn with the run and the end of the short task;
// then the table of handles alone, Asio's start of a coroutine alone and the heap alone. The
// pending coroutines wait on one-shot boxes, as the daemon's long-lived ones mostly do (reads,
// queues, replies); none of the measured steps touches a timer.
//
// The pending coroutines are started two ways. `fromTheLoop`: each from a handler of the running
// loop, as the daemon starts its own, where Asio hands each start's short-lived blocks back to
// the thread for the next one. `fromOutside`: all from the thread that owns the loop while it
// does not run, where each start's short-lived blocks go back to the general heap, leaving one
// hole per pending coroutine between the blocks that stay; the short tasks measured later are
// then served from those scattered holes.

#include <benchmark/benchmark.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <vector>

#include "async/OneShot.hpp"
#include "async/TaskHandle.hpp"
#include "async/TaskScope.hpp"

namespace {

using namespace kestro;

constexpr int batch = 1000;

enum class Started { fromTheLoop, fromOutside };

// A scope with `pending` coroutines that wait until the end of the benchmark.
struct PendingScope {
  explicit PendingScope(std::int64_t pending, Started started = Started::fromOutside) {
    gates.resize(static_cast<std::size_t>(pending));
    for (const auto &gate : gates) {
      auto spawnOne = [this, gate] {
        auto waiter = [gate]() -> Awaitable<void> { co_await gate.value(); };
        scope.spawn(context.get_executor(), std::move(waiter), "pending");
      };
      if (started == Started::fromTheLoop) {
        boost::asio::post(context, spawnOne);
        context.poll();
      } else {
        spawnOne();
      }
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

void SpawnBeside(benchmark::State &state, Started started) {
  PendingScope pending(state.range(0), started);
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

void SpawnRunAndEndBeside(benchmark::State &state, Started started) {
  PendingScope pending(state.range(0), started);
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

BENCHMARK_CAPTURE(SpawnBeside, fromTheLoop, Started::fromTheLoop)
    ->Arg(10)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(SpawnBeside, fromOutside, Started::fromOutside)
    ->Arg(10)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(SpawnRunAndEndBeside, fromTheLoop, Started::fromTheLoop)
    ->Arg(10)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(SpawnRunAndEndBeside, fromOutside, Started::fromOutside)
    ->Arg(10)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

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

namespace {

// What a spawn costs without the scope and the handle: Asio's own start of a coroutine with a
// cancellation slot bound, beside the same pending ones started from outside. The blocks it allocates (the frame that
// runs the coroutine, the handler of its first step, the cancellation handler and its state) come
// from the general heap, which serves them slower as it holds more of the pending ones' blocks
// and the holes between them. Run with GLIBC_TUNABLES=glibc.malloc.tcache_count=2000, where the
// heap hands a thread back what it freed last, this and SpawnBeside stay flat: the growth is the
// allocator's, not the cache misses of the pending frames. With the pending ones started from
// the loop there are no such holes, and SpawnBeside stays flat with the default heap.
void CoSpawnAloneBeside(benchmark::State &state) {
  PendingScope pending(state.range(0));
  auto quick = []() -> Awaitable<void> { co_return; };
  auto ended = [](std::exception_ptr) {};
  std::vector<boost::asio::cancellation_signal> signals(batch);
  for (auto _ : state) {
    for (auto &signal : signals) {
      boost::asio::co_spawn(pending.context.get_executor(), quick,
                            boost::asio::bind_cancellation_slot(signal.slot(), ended));
    }
    state.PauseTiming();
    pending.context.restart();
    pending.context.poll();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * batch);
}

// The general heap alone: four blocks of the sizes a spawn allocates, per spawn, beside the same
// pending ones started from outside.
void HeapAloneBeside(benchmark::State &state) {
  PendingScope pending(state.range(0));
  std::vector<void *> blocks(batch * 4);
  for (auto _ : state) {
    for (std::size_t n = 0; n < blocks.size(); ++n) {
      blocks[n] = ::operator new(48 + 40 * (n % 4));
      benchmark::DoNotOptimize(blocks[n]);
    }
    state.PauseTiming();
    for (void *block : blocks) {
      ::operator delete(block);
    }
    pending.context.restart();
    pending.context.poll();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * batch);
}

} // namespace

BENCHMARK(CoSpawnAloneBeside)->Arg(10)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(HeapAloneBeside)->Arg(10)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);
