// Allocation-failure test builds only (CMake option VELKOR_FAIL_ALLOC): every
// allocation this module makes itself, through operator new or as an output
// block, is counted, and a window of them can be made to fail, so that a test
// can walk the failure through each allocation of a call in turn.
//
// The replacement operator new and delete below stay inside the module: its
// export list keeps every symbol but PyInit_* local, so only the module's own
// code calls them.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "core/fail_alloc.hpp"
#include "core/routine.hpp"

namespace velkor::detail {

namespace {
// Atomic: without the interpreter lock, calls on several threads allocate at
// once. Each allocation counts once and takes at most one unit of the window.
std::atomic<std::uint64_t> g_counted{0};
std::atomic<std::uint64_t> g_skip{0};
std::atomic<std::uint64_t> g_fail{0};

/// Takes one unit from `left` if any is left.
bool take_one(std::atomic<std::uint64_t>& left) noexcept {
    std::uint64_t n = left.load(std::memory_order_relaxed);
    while (n > 0) {
        if (left.compare_exchange_weak(n, n - 1, std::memory_order_relaxed))
            return true;
    }
    return false;
}
} // namespace

bool allocation_refused() noexcept {
    g_counted.fetch_add(1, std::memory_order_relaxed);
    if (take_one(g_skip))
        return false;
    return take_one(g_fail);
}

std::uint64_t arm_allocation_failures(std::uint64_t skip, std::uint64_t count) noexcept {
    g_skip.store(skip, std::memory_order_relaxed);
    g_fail.store(count, std::memory_order_relaxed);
    return g_counted.exchange(0, std::memory_order_relaxed);
}

} // namespace velkor::detail

namespace {

void* allocate(std::size_t size) noexcept {
    if (velkor::detail::allocation_refused())
        return nullptr;
    return std::malloc(size > 0 ? size : 1);
}

void* allocate_aligned(std::size_t size, std::align_val_t alignment) noexcept {
    if (velkor::detail::allocation_refused())
        return nullptr;
    const auto align = static_cast<std::size_t>(alignment);
    const std::size_t rounded = (size + align - 1) / align * align;
    return std::aligned_alloc(align, rounded > 0 ? rounded : align);
}

} // namespace

void* operator new(std::size_t size) {
    if (void* p = allocate(size))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    if (void* p = allocate(size))
        return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    if (void* p = allocate_aligned(size, alignment))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    if (void* p = allocate_aligned(size, alignment))
        return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocate_aligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocate_aligned(size, alignment);
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
