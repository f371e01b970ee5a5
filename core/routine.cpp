// Allocation of output buffers (see routine.hpp).
#include "core/routine.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace velkor::detail {

namespace {
// Blocks at least this large get the transparent-huge-page advice; below it the
// advice cannot cover a whole 2 MiB page anyway.
constexpr std::size_t kHugePageThreshold = std::size_t{4} << 20;
constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
} // namespace

void* allocate_block(std::size_t bytes, bool zeroed) {
    if (bytes == 0)
        bytes = 1;
    if (allocation_refused())
        throw std::bad_alloc();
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

void* resize_block(void* block, std::size_t bytes) noexcept {
    if (allocation_refused())
        return nullptr;
    return std::realloc(block, bytes > 0 ? bytes : 1);
}

} // namespace velkor::detail
