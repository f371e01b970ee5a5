// Declarations shared by the frame's own sources (not by modules).
#pragma once

#include <source_location>
#include <string_view>

#include "frame/frame.hpp"

namespace velkor::frame::detail {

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
