#pragma once
// A per-connection bump allocator for the request head (target and header fields), so
// that parsing a usual request allocates nothing. Reset before each request; what does
// not fit comes from the heap.

#include <cstddef>
#include <new>

namespace qv::web::detail {

class HeadArena {
 public:
  HeadArena() = default;
  HeadArena(const HeadArena&) = delete;
  HeadArena& operator=(const HeadArena&) = delete;

  void* allocate(std::size_t size, std::size_t alignment) {
    std::size_t start = (used_ + alignment - 1) & ~(alignment - 1);
    if (alignment <= alignof(std::max_align_t) && start + size <= sizeof storage_) {
      used_ = start + size;
      return storage_ + start;
    }
    return ::operator new(size);
  }

  void deallocate(void* pointer) noexcept {
    auto* p = static_cast<std::byte*>(pointer);
    if (p >= storage_ && p < storage_ + sizeof storage_) return;  // freed with the arena
    ::operator delete(pointer);
  }

  // Only when nothing allocated from the arena is alive any more.
  void reset() noexcept { used_ = 0; }

 private:
  alignas(std::max_align_t) std::byte storage_[4096];
  std::size_t used_ = 0;
};

template <class T>
class ArenaAllocator {
 public:
  using value_type = T;

  explicit ArenaAllocator(HeadArena& arena) noexcept : arena_(&arena) {}
  template <class U>
  ArenaAllocator(const ArenaAllocator<U>& other) noexcept : arena_(other.arena()) {}

  T* allocate(std::size_t n) { return static_cast<T*>(arena_->allocate(n * sizeof(T), alignof(T))); }
  void deallocate(T* pointer, std::size_t) noexcept { arena_->deallocate(pointer); }

  HeadArena* arena() const noexcept { return arena_; }

  template <class U>
  friend bool operator==(const ArenaAllocator& a, const ArenaAllocator<U>& b) noexcept {
    return a.arena() == b.arena();
  }

 private:
  HeadArena* arena_;
};

}  // namespace qv::web::detail
