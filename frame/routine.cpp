// Allocation of output buffers (see routine.hpp).
#include "frame/routine.hpp"

#include <atomic>

#if defined(__linux__)
#include <sys/mman.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace velkor::detail {

namespace {
// Blocks at least this large get the transparent-huge-page advice; below it the
// advice cannot cover a whole 2 MiB page anyway.
constexpr std::size_t kHugePageThreshold = std::size_t{4} << 20;
constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;

#if defined(__GLIBC__)
// Recycled blocks. The allocator gives large freed blocks back to the system
// (unmapped, or trimmed off the heap), so a routine called in a loop would
// otherwise fault in and zero fresh pages for its output on every call. The
// last few blocks of 16 KiB to 32 MiB that their owners released are kept, at
// most 64 MiB in all, and handed out again for requests they fit without much
// waste. They stay ordinary malloc blocks: freeing one with std::free, or
// resizing it with realloc, is fine.
constexpr std::size_t kRecycleMin = std::size_t{16} << 10;
constexpr std::size_t kRecycleMax = std::size_t{32} << 20;
constexpr std::size_t kRecycleTotal = std::size_t{64} << 20;
constexpr int kRecycleSlots = 10;

std::atomic<void*> recycled[kRecycleSlots];
std::atomic<std::size_t> recycled_bytes{0};

void* take_recycled(std::size_t bytes) noexcept {
    if (bytes < kRecycleMin || bytes > kRecycleMax || recycled_bytes.load(std::memory_order_relaxed) == 0)
        return nullptr;
    for (auto& slot : recycled) {
        if (slot.load(std::memory_order_relaxed) == nullptr)
            continue;
        // Taken out before it is looked at, so no other thread can free it meanwhile.
        void* p = slot.exchange(nullptr, std::memory_order_acquire);
        if (p == nullptr)
            continue;
        const std::size_t usable = malloc_usable_size(p);
        // Fits, and wastes at most half of the block.
        if (usable >= bytes && usable / 2 <= bytes) {
            recycled_bytes.fetch_sub(usable, std::memory_order_relaxed);
            return p;
        }
        void* empty = nullptr;
        if (!slot.compare_exchange_strong(empty, p, std::memory_order_release)) {
            recycled_bytes.fetch_sub(usable, std::memory_order_relaxed);
            std::free(p);
        }
    }
    return nullptr;
}

bool keep_recycled(void* p) noexcept {
    const std::size_t usable = malloc_usable_size(p);
    if (usable < kRecycleMin || usable > kRecycleMax)
        return false;
    // Make room: the blocks kept longest ago are the least likely to fit the
    // next requests, so any of them may go.
    for (auto& slot : recycled) {
        if (recycled_bytes.load(std::memory_order_relaxed) + usable <= kRecycleTotal)
            break;
        if (void* old = slot.exchange(nullptr, std::memory_order_acquire)) {
            recycled_bytes.fetch_sub(malloc_usable_size(old), std::memory_order_relaxed);
            std::free(old);
        }
    }
    if (recycled_bytes.fetch_add(usable, std::memory_order_relaxed) + usable > kRecycleTotal) {
        recycled_bytes.fetch_sub(usable, std::memory_order_relaxed);
        return false;
    }
    for (auto& slot : recycled) {
        void* expected = nullptr;
        if (slot.compare_exchange_strong(expected, p, std::memory_order_release))
            return true;
    }
    // Every slot taken: replace the one in the first slot.
    if (void* old = recycled[0].exchange(p, std::memory_order_acq_rel)) {
        recycled_bytes.fetch_sub(malloc_usable_size(old), std::memory_order_relaxed);
        std::free(old);
    }
    return true;
}
#endif
} // namespace

void* allocate_block(std::size_t bytes, bool zeroed) {
    if (bytes == 0)
        bytes = 1;
#if defined(__GLIBC__)
    if (!zeroed)
        if (void* p = take_recycled(bytes))
            return p;
#endif
    void* p = zeroed ? std::calloc(bytes, 1) : std::malloc(bytes);
    if (p == nullptr)
        throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (bytes >= kHugePageThreshold) {
        // Advise the whole huge pages inside the block; the advice is a hint and
        // its failure changes nothing.
        auto begin = (reinterpret_cast<std::uintptr_t>(p) + kHugePage - 1) & ~(kHugePage - 1);
        auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(kHugePage - 1);
        if (end > begin)
            (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }
#endif
    return p;
}

void release_block(void* p) noexcept {
    if (p == nullptr)
        return;
#if defined(__GLIBC__)
    if (keep_recycled(p))
        return;
#endif
    std::free(p);
}

} // namespace velkor::detail
