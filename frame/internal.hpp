// Declarations shared by the frame's own sources (not by modules).
#pragma once

#include <source_location>
#include <string_view>

#include "frame/frame.hpp"

namespace velkor::frame::detail {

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

/// Raises TypeError "'{type}' object cannot be converted to '{label}'".
void raise_wrong_kind(PyObject* o, const char* label) noexcept;

} // namespace velkor::frame::detail
