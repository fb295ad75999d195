#include "cmd/ozn/cache/hugepages.h"

#include <sys/mman.h>

namespace ozn::hugepages {

namespace {

size_t mappedSize(size_t bytes) {
  return (bytes + kHugePage - 1) & ~(kHugePage - 1);
}

}  // namespace

void* allocate(size_t bytes) {
  if (bytes < kHugePage) return ::operator new(bytes);
  const size_t len = mappedSize(bytes);
  if (len < bytes || len + kHugePage < len) throw std::bad_alloc();
  // One huge page more than asked, then the parts outside the aligned region go back.
  void* m =
      ::mmap(nullptr, len + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) throw std::bad_alloc();
  const auto base = reinterpret_cast<uintptr_t>(m);
  const uintptr_t aligned = (base + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned > base) ::munmap(m, aligned - base);
  const uintptr_t end = base + len + kHugePage;
  if (end > aligned + len) ::munmap(reinterpret_cast<void*>(aligned + len), end - aligned - len);
  auto* p = reinterpret_cast<void*>(aligned);
  // Advice only: without transparent huge pages the region keeps small pages.
  (void)::madvise(p, len, MADV_HUGEPAGE);
  return p;
}

void release(void* p, size_t bytes) noexcept {
  if (!p) return;
  if (bytes < kHugePage) {
    ::operator delete(p);
    return;
  }
  ::munmap(p, mappedSize(bytes));
}

}  // namespace ozn::hugepages
