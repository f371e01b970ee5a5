// Declarations shared by the frame's own sources (not by modules).
#pragma once

#include <atomic>
#include <source_location>
#include <string_view>

#include "frame/frame.hpp"

namespace velkor::frame::detail {

// One-time state (the NumPy API table, the owner type, the internal-error
// class, the module) is made at first need and then only read. Without the
// interpreter lock, calls from several threads run at once: a value is
// published with a release store once it is complete and read with an acquire
// load, so that no thread sees it half-made. With the lock, handing the lock
// from thread to thread orders every access already, and the relaxed forms
// compile to the plain loads and stores of before.
#if defined(Py_GIL_DISABLED)
inline constexpr std::memory_order kPublish = std::memory_order_release;
inline constexpr std::memory_order kObserve = std::memory_order_acquire;
#else
inline constexpr std::memory_order kPublish = std::memory_order_relaxed;
inline constexpr std::memory_order kObserve = std::memory_order_relaxed;
#endif

/// Serialises changes of one piece of process-wide state on free-threaded
/// builds (a PyMutex: a thread that waits for it detaches from the
/// interpreter, so that it never holds up a garbage collection); nothing with
/// the interpreter lock, which serialises them already. Held only around code
/// that cannot come back into the same module, since it is not reentrant.
class StateLock {
public:
    StateLock() = default;
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;
#if defined(Py_GIL_DISABLED)
    void lock() noexcept { PyMutex_Lock(&mutex_); }
    void unlock() noexcept { PyMutex_Unlock(&mutex_); }

private:
    PyMutex mutex_{};
#else
    void lock() noexcept {}
    void unlock() noexcept {}
#endif
};

/// Takes the pending exception as a normalised instance (with its traceback),
/// clearing the error indicator; null when none is pending.
PyObject* take_exception() noexcept;

/// Makes `exception` (a reference that is stolen) the pending exception again.
void restore_exception(PyObject* exception) noexcept;

/// The definition of the module this shared object implements.
const ModuleDefinition& module_definition() noexcept;

/// Writes a short diagnostic to standard error and raises the module's
/// internal-error exception with `text` (a generic text when empty). Chains the
/// exception pending at the time, if any, as the cause.
void raise_internal(std::string_view text, const std::source_location* where) noexcept;

/// An instance of the output buffer owner type: it owns one block produced by
/// a routine (allocated with malloc) and frees it when it dies. Every output
/// array has one as its base.
struct OutputBuffer {
    PyObject_HEAD void* block;
};

/// The output buffer owner type, created at first need; null with an exception
/// set on failure.
PyTypeObject* owner_type() noexcept;

/// Binds the NumPy C API at first use; false with the internal-error exception
/// set when NumPy cannot be reached.
bool ensure_numpy() noexcept;

#if defined(VELKOR_FAIL_ALLOC)
/// The private functions of the allocation-failure test build, registered on
/// every module after its own.
std::span<const FunctionEntry> allocation_hooks() noexcept;
#endif

/// Raises TypeError "'{type}' object cannot be converted to '{label}'".
void raise_wrong_kind(PyObject* o, const char* label) noexcept;

} // namespace velkor::frame::detail
