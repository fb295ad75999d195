#pragma once
// Memory for large tables read at random, such as the label table: regions of 2 MiB and more
// are mapped on 2 MiB boundaries and advised for transparent huge pages, so a lookup in a table
// of a million names needs one page-table entry per 2 MiB instead of one per 4 KiB. Smaller
// regions come from the heap. A kernel that gives no huge pages gives small ones; nothing else
// changes.

#include <cstddef>
#include <cstdint>
#include <new>

namespace ozn {

namespace hugepages {

inline constexpr size_t kHugePage = size_t{2} << 20;

// bytes of memory, aligned to 2 MiB when bytes >= kHugePage. Throws std::bad_alloc.
void* allocate(size_t bytes);
// Gives back what allocate(bytes) returned.
void release(void* p, size_t bytes) noexcept;

}  // namespace hugepages

template <class T>
struct HugePageAllocator {
  using value_type = T;

  HugePageAllocator() = default;
  template <class U>
  explicit HugePageAllocator(const HugePageAllocator<U>& /*other*/) noexcept {}

  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(hugepages::allocate(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept { hugepages::release(p, n * sizeof(T)); }

  friend bool operator==(const HugePageAllocator& /*a*/, const HugePageAllocator& /*b*/) {
    return true;
  }
};

}  // namespace ozn
