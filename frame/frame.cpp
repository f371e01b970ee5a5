// Module initialisation, the internal-error exception and the translation of
// C++ exceptions at the call boundary.
#include <atomic>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>

#include "frame/internal.hpp"

namespace velkor::frame {

namespace {

using detail::kObserve;
using detail::kPublish;
using detail::StateLock;

// One-time state of this module (each extension module links its own copy of
// the frame, so these are per module), made at first need and never freed.
// The definition, the internal-error class and the owner type are published
// as the first complete value stored (see kPublish); the module and its
// method table are made under `g_initialising`.
std::atomic<const ModuleDefinition*> g_definition{nullptr};
std::atomic<std::int64_t> g_interpreter{-1};
StateLock g_initialising;
PyObject* g_module = nullptr;
// The module definition and the method table, kept for the life of the
// process: the module and its function objects refer to them.
PyModuleDef g_module_def;
std::vector<PyMethodDef>* g_methods = nullptr;
std::atomic<PyObject*> g_internal_error{nullptr};
std::atomic<PyTypeObject*> g_owner_type{nullptr};

/// Stores `value` in `slot` unless another thread stored one first, and
/// returns the stored one; a value that comes second is released.
template <class T>
T* publish_first(std::atomic<T*>& slot, T* value) noexcept {
    T* stored = nullptr;
    if (slot.compare_exchange_strong(stored, value, kPublish, kObserve))
        return value;
    Py_DECREF(value);
    return stored;
}

constexpr const char* kGenericInternalText = "native code failed unexpectedly";

// Registers one function on the new module: the function object is bound to
// the module, its name is appended to __all__ when it is `listed`, then set as
// an attribute.
bool register_function(PyObject* module, PyObject* module_name, PyMethodDef* method, bool listed) {
    PyObject* function = PyCMethod_New(method, module, module_name, nullptr);
    if (function == nullptr)
        return false;
    PyObject* name = PyObject_GetAttrString(function, "__name__");
    if (name == nullptr) {
        Py_DECREF(function);
        return false;
    }
    if (!listed) {
        bool ok = PyObject_SetAttr(module, name, function) == 0;
        Py_DECREF(name);
        Py_DECREF(function);
        return ok;
    }
    PyObject* all = PyObject_GetAttrString(module, "__all__");
    if (all == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            Py_DECREF(name);
            Py_DECREF(function);
            return false;
        }
        PyErr_Clear();
        all = PyList_New(0);
        if (all == nullptr || PyObject_SetAttrString(module, "__all__", all) < 0) {
            Py_XDECREF(all);
            Py_DECREF(name);
            Py_DECREF(function);
            return false;
        }
    }
    bool ok = PyList_Check(all) ? PyList_Append(all, name) == 0 : false;
    if (!ok && !PyErr_Occurred())
        PyErr_SetString(PyExc_TypeError, "__all__ must be a list");
    Py_DECREF(all);
    ok = ok && PyObject_SetAttr(module, name, function) == 0;
    Py_DECREF(name);
    Py_DECREF(function);
    return ok;
}

/// Makes the module object and registers its functions; null with an
/// exception set on failure.
PyObject* create_module(const ModuleDefinition& definition) {
    if (g_methods == nullptr) {
        try {
            g_module_def =
                PyModuleDef{PyModuleDef_HEAD_INIT, definition.name, "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};
            auto table = std::make_unique<std::vector<PyMethodDef>>();
            auto add = [&](std::span<const FunctionEntry> entries) {
                for (const FunctionEntry& f : entries)
                    table->push_back(PyMethodDef{f.name,
                                                 reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f.wrapper)),
                                                 METH_FASTCALL | METH_KEYWORDS, f.doc});
            };
            add(definition.functions);
#if defined(VELKOR_FAIL_ALLOC)
            add(detail::allocation_hooks());
#endif
            g_methods = table.release();
        } catch (const std::bad_alloc&) {
            return PyErr_NoMemory();
        }
    }

    PyObject* module = PyModule_Create2(&g_module_def, PYTHON_API_VERSION);
    if (module == nullptr)
        return nullptr;
#if defined(Py_GIL_DISABLED)
    // Every call is safe without the interpreter lock: importing the module
    // must not turn the lock back on for the whole process.
    if (PyUnstable_Module_SetGIL(module, Py_MOD_GIL_NOT_USED) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
#endif
    PyObject* module_name = PyModule_GetNameObject(module);
    if (module_name == nullptr) {
        Py_DECREF(module);
        return nullptr;
    }
    for (std::size_t k = 0; k < g_methods->size(); ++k) {
        if (!register_function(module, module_name, &(*g_methods)[k], k < definition.functions.size())) {
            Py_DECREF(module_name);
            Py_DECREF(module);
            return nullptr;
        }
    }
    Py_DECREF(module_name);
    return module;
}

} // namespace

PyObject* initialise_module(const ModuleDefinition& definition) noexcept {
    PyInterpreterState* interpreter = PyInterpreterState_Get();
    std::int64_t id = PyInterpreterState_GetID(interpreter);
    if (id < 0)
        return nullptr;
    std::int64_t expected = -1;
    if (!g_interpreter.compare_exchange_strong(expected, id) && expected != id) {
        PyErr_Format(PyExc_ImportError, "%s does not support sub-interpreters: it can only be loaded once per process",
                     definition.name);
        return nullptr;
    }
    const ModuleDefinition* unset = nullptr;
    g_definition.compare_exchange_strong(unset, &definition, kPublish, kObserve);

    // Two threads may initialise at once only without the interpreter lock
    // (importing through the machinery by hand, for one): the second waits
    // and gets the module the first made. Creation runs no Python code that
    // could come back here.
    std::lock_guard<StateLock> hold(g_initialising);
    if (g_module != nullptr)
        return Py_NewRef(g_module);
    PyObject* module = create_module(definition);
    if (module == nullptr)
        return nullptr; // nothing is cached: a later import tries again
    if (g_module == nullptr)
        g_module = Py_NewRef(module);
    else {
        // With the interpreter lock, another initialisation completed while
        // this one ran Python code (a finalizer): the first one stored wins.
        Py_DECREF(module);
        module = Py_NewRef(g_module);
    }
    return module;
}

namespace detail {

const ModuleDefinition& module_definition() noexcept { return *g_definition.load(kObserve); }

namespace {

PyObject* internal_error_class() noexcept {
    if (PyObject* cls = g_internal_error.load(kObserve))
        return cls;
    PyObject* cls = PyErr_NewExceptionWithDoc(module_definition().internal_error_name,
                                              "Raised when native code fails unexpectedly (an internal condition that\n"
                                              "should never happen, such as an index past the end of an input).\n"
                                              "Derives from BaseException so that `except Exception` does not hide it.",
                                              PyExc_BaseException, nullptr);
    if (cls == nullptr)
        return nullptr;
    return publish_first(g_internal_error, cls);
}

// The source path from the project's own directory on (e.g.
// "pairscan/cell_list.cpp"): the last two components of the compiled path.
const char* source_name(const char* path) {
    const char* last = nullptr;
    const char* before = nullptr;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') {
            before = last;
            last = p;
        }
    }
    return before != nullptr ? before + 1 : path;
}

} // namespace

PyObject* take_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr)
        return nullptr;
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value != nullptr && traceback != nullptr)
        PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return value;
#endif
}

void restore_exception(PyObject* exception) noexcept {
    if (exception == nullptr)
        return;
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exception);
#else
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exception))), exception,
                  PyException_GetTraceback(exception));
#endif
}

void raise_internal(std::string_view text, const std::source_location* where) noexcept {
    PyObject* cause = take_exception();
    if (text.empty())
        text = kGenericInternalText;
    // The message is made as a str right away: out of memory here, the call
    // ends in MemoryError rather than in an internal error with another text.
    PyObject* message = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    PyObject* cls = message != nullptr ? internal_error_class() : nullptr;
    if (cls == nullptr) {
        Py_XDECREF(message);
        Py_XDECREF(cause);
        return;
    }
    if (where != nullptr)
        PySys_FormatStderr("%s at %s:%u: %U\n", module_definition().internal_error_name,
                           source_name(where->file_name()), static_cast<unsigned>(where->line()), message);
    else
        PySys_FormatStderr("%s: %U\n", module_definition().internal_error_name, message);
    PyErr_SetObject(cls, message);
    Py_DECREF(message);
    if (cause != nullptr) {
        // Keep what went wrong underneath (for example NumPy's ImportError).
        PyObject* raised = take_exception();
        if (raised != nullptr)
            PyException_SetCause(raised, cause); // steals `cause`
        else
            Py_DECREF(cause);
        restore_exception(raised);
    }
}

void raise_from_current_exception() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::length_error&) {
        // A container asked for more than max_size() elements: memory that
        // can never be had, the same condition as a failed allocation.
        PyErr_NoMemory();
    } catch (const InternalFault& fault) {
        raise_internal(fault.what(), &fault.where());
    } catch (const std::exception& e) {
        raise_internal(e.what(), nullptr);
    } catch (...) {
        raise_internal({}, nullptr);
    }
}

PyObject* finish(PyObject* result) noexcept {
    if (result == nullptr && !PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    return result;
}

void raise_wrong_kind(PyObject* o, const char* label) noexcept {
    PyObject* qualname = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__qualname__");
    if (qualname == nullptr && PyErr_ExceptionMatches(PyExc_MemoryError))
        return; // out of memory: that exception stands
    if (qualname == nullptr || !PyUnicode_Check(qualname)) {
        Py_XDECREF(qualname);
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'", Py_TYPE(o)->tp_name, label);
        return;
    }
    PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to '%s'", qualname, label);
    Py_DECREF(qualname);
}

namespace {
void owner_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    std::free(reinterpret_cast<OutputBuffer*>(self)->block);
    type->tp_free(self);
    Py_DECREF(type);
}
} // namespace

PyTypeObject* owner_type() noexcept {
    if (PyTypeObject* type = g_owner_type.load(kObserve))
        return type;
    // CPython copies what it keeps of the slots and sizes given here, all but
    // the name, which is the definition's string literal.
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(owner_dealloc)},
        {Py_tp_doc, const_cast<char*>("Owns the memory of NumPy arrays returned by velkor.")},
        {0, nullptr},
    };
    PyType_Spec owner_spec = {module_definition().owner_type_name, sizeof(OutputBuffer), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    PyObject* type = PyType_FromSpec(&owner_spec);
    if (type == nullptr) {
        // CPython 3.11 returns null without an exception when it cannot
        // copy the type's name: that is running out of memory too.
        if (!PyErr_Occurred())
            PyErr_NoMemory();
        return nullptr;
    }
    return publish_first(g_owner_type, reinterpret_cast<PyTypeObject*>(type));
}

} // namespace detail

PyObject* raise_failure(std::string_view message) noexcept {
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
    if (text != nullptr) {
        PyErr_SetObject(PyExc_ValueError, text);
        Py_DECREF(text);
    }
    return nullptr;
}

} // namespace velkor::frame
