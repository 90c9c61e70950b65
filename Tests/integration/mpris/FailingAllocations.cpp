/*
 * The guards only change a per-thread count, which both allocate() overloads test before they
 * reach malloc; the operator new forms below go through them. The delete forms ignore the count,
 * so memory can be freed while allocations fail. With ORVALE_SANITIZER_OWNS_NEW defined, the
 * operators are left out and the guards make nothing fail.
 */
#include "FailingAllocations.h"

#include <cstdlib>
#include <new>

namespace orvale::mpris::testing {
namespace {

thread_local int failing = 0;  // FailAllocations alive on this thread

[[maybe_unused]] void* allocate(std::size_t size) {
  if (failing > 0) throw std::bad_alloc();
  // malloc(0) may return null, which would pass for exhausted memory here, so a size of 0 asks for
  // 1 byte.
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

[[maybe_unused]] void* allocate(std::size_t size, const std::nothrow_t&) noexcept {
  if (failing > 0) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

// A count rather than a flag: when an inner guard ends, 2 drops to 1 and the outer one still
// holds.
FailAllocations::FailAllocations() { ++failing; }
FailAllocations::~FailAllocations() { --failing; }
// Keeps the whole count, so inside two FailAllocations it goes 2, 0 and back to 2; guards must end
// in reverse order, on their own thread.
AllowAllocations::AllowAllocations() : saved_(failing) { failing = 0; }
AllowAllocations::~AllowAllocations() { failing = saved_; }

}  // namespace orvale::mpris::testing

#ifndef ORVALE_SANITIZER_OWNS_NEW
using orvale::mpris::testing::allocate;

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t& tag) noexcept {
  return allocate(size, tag);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return allocate(size, tag);
}
// free pairs with the malloc in allocate(); change both together.
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
#endif  // ORVALE_SANITIZER_OWNS_NEW
