#pragma once
// Heap allocations made by the whole process so far; a benchmark linking alloc_counter.cpp
// reports how many one operation costs as the difference around it.

#include <cstdint>

namespace ozn::bench {

uint64_t heapAllocations();

}  // namespace ozn::bench
