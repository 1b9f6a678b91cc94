#include "async/TaskHandle.hpp"

#include <cstddef>
#include <mutex>
#include <new>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <sanitizer/asan_interface.h>

namespace kestro {

namespace detail {

namespace {

// Memory blocks of one size that a thread lets go of, kept to be handed out again by the same
// thread, most recently freed first. A task's state is made and dropped at every spawn; taken
// from here it costs the same however many blocks the process holds, where the general heap
// grows slower as it fills with the holes that long-lived tasks leave between their blocks.
template <std::size_t Size> class BlockCache {
public:
  static void *take() {
    if (gone) {
      return ::operator new(Size);
    }
    List &list = local();
    if (list.head != nullptr) {
      Free *block = list.head;
      ASAN_UNPOISON_MEMORY_REGION(block, Size);
      list.head = block->next;
      --list.count;
      return block;
    }
    return ::operator new(Size);
  }

  static void give(void *block) {
    if (gone || local().count >= limit) {
      ::operator delete(block);
      return;
    }
    List &list = local();
    list.head = ::new (block) Free{list.head};
    ++list.count;
    // A block waiting here reads as freed to the address sanitizer, so that a use of a task
    // state after its end is still caught although the block is not given back to the heap.
    ASAN_POISON_MEMORY_REGION(block, Size);
  }

private:
  // As many as a burst of spawns before their tasks run reuses at once; at most a few hundred
  // kilobytes per thread.
  static constexpr std::size_t limit = 1024;

  struct Free {
    Free *next;
  };
  struct List {
    Free *head = nullptr;
    std::size_t count = 0;
    ~List() {
      gone = true;
      while (head != nullptr) {
        ASAN_UNPOISON_MEMORY_REGION(head, Size);
        Free *next = head->next;
        ::operator delete(head);
        head = next;
      }
    }
  };

  static List &local() {
    thread_local List list;
    return list;
  }
  // Set once the thread's list has been destroyed: what it lets go of afterwards is freed.
  static thread_local bool gone;
};

template <std::size_t Size> thread_local bool BlockCache<Size>::gone = false;

template <typename T> struct RecyclingAllocator {
  using value_type = T;
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

  RecyclingAllocator() = default;
  template <typename U> RecyclingAllocator(const RecyclingAllocator<U> &) {}

  T *allocate(std::size_t count) {
    if (count != 1) {
      return std::allocator<T>().allocate(count);
    }
    return static_cast<T *>(BlockCache<sizeof(T)>::take());
  }
  void deallocate(T *block, std::size_t count) {
    if (count != 1) {
      std::allocator<T>().deallocate(block, count);
      return;
    }
    BlockCache<sizeof(T)>::give(block);
  }

  template <typename U> bool operator==(const RecyclingAllocator<U> &) const { return true; }
};

} // namespace

struct TaskState {
  TaskState(Executor ex, std::string name, std::function<void()> finished, TaskLink owner)
      : executor(std::move(ex)), label(std::move(name)), onFinished(std::move(finished)),
        link(std::move(owner)) {}

  Executor executor;
  // Emitted only on `executor`, where the coroutine runs.
  boost::asio::cancellation_signal signal;
  std::string label;
  std::function<void()> onFinished;
  TaskLink link;

  std::mutex mutex;
  bool finished = false;
  bool cancelRequested = false;
  std::vector<OneShot<void>> joiners;
};

void TaskEnd::operator()(std::exception_ptr error) const {
  logEscapedException(state->label, error);
  std::vector<OneShot<void>> joiners;
  {
    std::lock_guard lock(state->mutex);
    state->finished = true;
    joiners.swap(state->joiners);
  }
  if (state->onFinished) {
    state->onFinished();
  }
  if (auto owner = state->link.owner.lock()) {
    owner->taskEnded(state->link.index, state->link.serial);
  }
  for (const auto &joiner : joiners) {
    joiner.resume();
  }
}

std::shared_ptr<TaskState> makeTaskState(const Executor &executor, std::string label,
                                         std::function<void()> onFinished, TaskLink link) {
  return std::allocate_shared<TaskState>(RecyclingAllocator<TaskState>(), executor,
                                         std::move(label), std::move(onFinished), std::move(link));
}

boost::asio::cancellation_slot cancellationSlotOf(TaskState &state) { return state.signal.slot(); }

} // namespace detail

TaskHandle spawnTask(const Executor &executor, Awaitable<void> task, std::string label,
                     std::function<void()> onFinished) {
  auto state = detail::makeTaskState(executor, std::move(label), std::move(onFinished), {});
  boost::asio::co_spawn(
      executor, std::move(task),
      boost::asio::bind_cancellation_slot(state->signal.slot(), detail::TaskEnd{state}));
  return TaskHandle(std::move(state));
}

void TaskHandle::cancel() const {
  if (!state_) {
    return;
  }
  {
    std::lock_guard lock(state_->mutex);
    if (state_->finished || state_->cancelRequested) {
      return;
    }
    state_->cancelRequested = true;
  }
  boost::asio::post(state_->executor, [state = state_] {
    bool finished;
    {
      std::lock_guard lock(state->mutex);
      finished = state->finished;
    }
    if (!finished) {
      state->signal.emit(boost::asio::cancellation_type::terminal);
    }
  });
}

Awaitable<void> TaskHandle::join() const {
  if (!state_) {
    co_return;
  }
  OneShot<void> joiner;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->finished) {
      co_return;
    }
    state_->joiners.push_back(joiner);
  }
  std::weak_ptr<detail::TaskState> weak = state_;
  std::function<void()> onCancel = [weak, joiner] {
    if (auto state = weak.lock()) {
      std::lock_guard lock(state->mutex);
      std::erase_if(state->joiners, [&](const OneShot<void> &j) { return j == joiner; });
    }
    joiner.resumeThrowing(
        boost::system::system_error(boost::asio::error::operation_aborted, "join"));
  };
  co_await joiner.value(std::move(onCancel));
}

bool TaskHandle::isFinished() const {
  if (!state_) {
    return true;
  }
  std::lock_guard lock(state_->mutex);
  return state_->finished;
}

bool TaskHandle::isCancelRequested() const {
  if (!state_) {
    return false;
  }
  std::lock_guard lock(state_->mutex);
  return state_->cancelRequested;
}

} // namespace kestro
