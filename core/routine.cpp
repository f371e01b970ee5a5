// Allocation of output buffers (see routine.hpp).
#include "core/routine.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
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

/// Blocks this large are always mapped on their own by glibc's malloc.
constexpr std::size_t kOwnMapping = std::size_t{32} << 20;

/// Advises a large block to use transparent huge pages; the advice is a hint
/// and its failure changes nothing. It marks whole pages, and the kernel
/// splits a mapping where the marked range begins and ends; a block mapped on
/// its own is therefore marked from its first page to its last (its header
/// included), which keeps it one mapping: realloc can only grow or shrink a
/// mapping that is one piece in place of a copy. Other blocks share their
/// first and last pages with other data, so only the whole huge pages inside
/// them are marked.
void advise_huge_pages([[maybe_unused]] void* p, [[maybe_unused]] std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (bytes < kHugePageThreshold)
        return;
    auto begin = reinterpret_cast<std::uintptr_t>(p);
    auto end = begin + bytes;
#if defined(__GLIBC__)
    if (bytes >= kOwnMapping) {
        const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
        end = (begin + malloc_usable_size(p) + page - 1) & ~(page - 1);
        begin &= ~(page - 1);
        (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
        return;
    }
#endif
    begin = (begin + kHugePage - 1) & ~(kHugePage - 1);
    end &= ~(kHugePage - 1);
    if (end > begin)
        (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}
} // namespace

void* allocate_block(std::size_t bytes, bool zeroed) {
    if (bytes == 0)
        bytes = 1;
    if (allocation_refused())
        throw std::bad_alloc();
    void* p = zeroed ? std::calloc(bytes, 1) : std::malloc(bytes);
    if (p == nullptr)
        throw std::bad_alloc();
    advise_huge_pages(p, bytes);
    return p;
}

void* resize_block(void* block, std::size_t bytes) noexcept {
    if (allocation_refused())
        return nullptr;
    void* p = std::realloc(block, bytes > 0 ? bytes : 1);
    // A grown block may have moved or reached the size of huge pages.
    if (p != nullptr)
        advise_huge_pages(p, bytes);
    return p;
}

} // namespace velkor::detail
