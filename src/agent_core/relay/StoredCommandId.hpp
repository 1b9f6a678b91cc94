#pragma once

// A command id as the relay command journal's memory keeps it, one for every command of the last
// two days: an id of up to `inlineBytes` (a phone's has 36) in place, a longer one on the heap,
// so that the usual id costs no allocation of its own beside its entry.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

namespace kestro {

class StoredCommandId {
public:
  static constexpr std::size_t inlineBytes = 39;

  StoredCommandId(std::string_view text) { assign(text); }
  StoredCommandId(const std::string &text) : StoredCommandId(std::string_view(text)) {}
  StoredCommandId(const char *text) : StoredCommandId(std::string_view(text)) {}
  StoredCommandId(const StoredCommandId &other) { assign(other.view()); }
  StoredCommandId &operator=(const StoredCommandId &other) {
    if (this != &other) {
      StoredCommandId copy(other);
      swap(copy);
    }
    return *this;
  }
  StoredCommandId(StoredCommandId &&other) noexcept {
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    size_ = other.size_;
    other.size_ = 0;
  }
  StoredCommandId &operator=(StoredCommandId &&other) noexcept {
    swap(other);
    return *this;
  }
  ~StoredCommandId() {
    if (size_ == onHeap) {
      delete[] heap().data;
    }
  }

  std::string_view view() const noexcept {
    return size_ == onHeap ? std::string_view(heap().data, heap().size)
                           : std::string_view(bytes_, size_);
  }
  operator std::string_view() const noexcept { return view(); }
  std::string str() const { return std::string(view()); }
  std::size_t size() const noexcept { return view().size(); }
  bool operator==(const StoredCommandId &other) const noexcept { return view() == other.view(); }
  bool operator==(std::string_view other) const noexcept { return view() == other; }

  // Hashing and equality across ids, strings and views, so that a lookup by text copies nothing.
  // The hash is cheap enough not to be kept beside each entry.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>()(text);
    }
  };
  struct Equal {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
  };

private:
  static constexpr std::uint8_t onHeap = 0xFF;
  struct Far {
    char *data;
    std::size_t size;
  };
  static_assert(sizeof(Far) <= inlineBytes);

  Far heap() const noexcept {
    Far far;
    std::memcpy(&far, bytes_, sizeof far);
    return far;
  }
  void assign(std::string_view text) {
    if (text.size() <= inlineBytes) {
      if (!text.empty()) {
        std::memcpy(bytes_, text.data(), text.size());
      }
      size_ = static_cast<std::uint8_t>(text.size());
      return;
    }
    Far far{new char[text.size()], text.size()};
    std::memcpy(far.data, text.data(), text.size());
    std::memcpy(bytes_, &far, sizeof far);
    size_ = onHeap;
  }
  void swap(StoredCommandId &other) noexcept {
    char bytes[sizeof bytes_];
    std::memcpy(bytes, bytes_, sizeof bytes_);
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    std::memcpy(other.bytes_, bytes, sizeof bytes_);
    std::swap(size_, other.size_);
  }

  char bytes_[inlineBytes];
  std::uint8_t size_ = 0;
};

static_assert(sizeof(StoredCommandId) == 40);

} // namespace kestro
