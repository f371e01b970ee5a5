// Allocation-failure test builds only: the private functions through which a
// test makes this module's own allocations fail, and watches whether the
// interpreter's allocator (made to fail by _testcapi.set_nomemory) refused
// one during a call. Registered on the module, not listed in __all__.
#include <atomic>
#include <mutex>

#include "core/fail_alloc.hpp"
#include "frame/internal.hpp"

namespace velkor::frame::detail {

namespace {

constexpr Function kFailAllocations{
    "_fail_allocations",
    Parameters{Parameter<kind::U64>{"skip"}, Parameter<kind::U64>{"count"}},
    "Make the next `skip` allocations of this module succeed and the `count`\n"
    "after them fail (0 and 0: none fails). Returns how many allocations the\n"
    "module made since the previous call.\n",
};

PyObject* fail_allocations(std::uint64_t skip, std::uint64_t count) {
    return PyLong_FromUnsignedLongLong(velkor::detail::arm_allocation_failures(skip, count));
}

// The interpreter's allocators of the three domains as they were when the
// watch began, and the number of requests they refused since: counted by
// every thread that allocates (the raw domain is used without the
// interpreter lock too), started and ended under `g_watch`.
constexpr PyMemAllocatorDomain kDomains[] = {PYMEM_DOMAIN_RAW, PYMEM_DOMAIN_MEM, PYMEM_DOMAIN_OBJ};
PyMemAllocatorEx g_below[3];
StateLock g_watch;
bool g_watching = false;
std::atomic<std::uint64_t> g_refused{0};

void* watched_malloc(void* ctx, std::size_t size) {
    auto* below = static_cast<PyMemAllocatorEx*>(ctx);
    void* p = below->malloc(below->ctx, size);
    if (p == nullptr)
        g_refused.fetch_add(1, std::memory_order_relaxed);
    return p;
}

void* watched_calloc(void* ctx, std::size_t count, std::size_t size) {
    auto* below = static_cast<PyMemAllocatorEx*>(ctx);
    void* p = below->calloc(below->ctx, count, size);
    if (p == nullptr)
        g_refused.fetch_add(1, std::memory_order_relaxed);
    return p;
}

void* watched_realloc(void* ctx, void* block, std::size_t size) {
    auto* below = static_cast<PyMemAllocatorEx*>(ctx);
    void* p = below->realloc(below->ctx, block, size);
    if (p == nullptr)
        g_refused.fetch_add(1, std::memory_order_relaxed);
    return p;
}

void watched_free(void* ctx, void* block) {
    auto* below = static_cast<PyMemAllocatorEx*>(ctx);
    below->free(below->ctx, block);
}

/// Starts or ends the watch; the count of refusals when it ends, else 0.
std::uint64_t switch_watch(bool on) {
    if (on && !g_watching) {
        for (std::size_t d = 0; d < 3; ++d) {
            PyMem_GetAllocator(kDomains[d], &g_below[d]);
            PyMemAllocatorEx watched{&g_below[d], watched_malloc, watched_calloc, watched_realloc, watched_free};
            PyMem_SetAllocator(kDomains[d], &watched);
        }
        g_refused.store(0, std::memory_order_relaxed);
        g_watching = true;
    } else if (!on && g_watching) {
        for (std::size_t d = 0; d < 3; ++d)
            PyMem_SetAllocator(kDomains[d], &g_below[d]);
        g_watching = false;
    }
    return on ? 0 : g_refused.load(std::memory_order_relaxed);
}

constexpr Function kWatchPythonAllocations{
    "_watch_python_allocations",
    Parameters{Parameter<kind::Bool>{"on"}},
    "Start (on=True) or end (on=False) watching the interpreter's allocators.\n"
    "Ending returns how many requests they refused while watched.\n",
};

PyObject* watch_python_allocations(bool on) {
    std::uint64_t refused = 0;
    {
        std::lock_guard<StateLock> hold(g_watch);
        refused = switch_watch(on);
    }
    // A count of at most 256 is one of the interpreter's cached integers: no
    // allocation of the allocator being watched.
    return PyLong_FromUnsignedLongLong(refused);
}

constexpr FunctionEntry kHooks[] = {
    entry<kFailAllocations, fail_allocations>(),
    entry<kWatchPythonAllocations, watch_python_allocations>(),
};

} // namespace

std::span<const FunctionEntry> allocation_hooks() noexcept { return kHooks; }

} // namespace velkor::frame::detail
