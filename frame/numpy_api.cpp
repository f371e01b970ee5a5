// Binding of the NumPy C API at first use. This source defines the API table;
// the frame's other sources refer to it.
#define VELKOR_FRAME_DEFINES_NUMPY_API
#include <mutex>

#include "frame/numpy.hpp"

namespace velkor::frame::detail {

namespace {

// The API table (PyArray_API, PyArray_RUNTIME_VERSION) is written once, under
// `binding`, before `numpy_ready` publishes it; every use of the API asks
// ensure_numpy first, so that it reads the table only after seeing the flag.
std::atomic<bool> numpy_ready{false};
StateLock binding;

// Takes the API table from `<module>._ARRAY_API`, where the module is
// numpy._core.multiarray for NumPy 2 and numpy.core.multiarray for NumPy 1.
void** find_numpy_api() {
    PyObject* numpy = PyImport_ImportModule("numpy");
    if (numpy == nullptr)
        return nullptr;
    PyObject* version = PyObject_GetAttrString(numpy, "__version__");
    Py_DECREF(numpy);
    if (version == nullptr)
        return nullptr;
    PyObject* numpy_lib = PyImport_ImportModule("numpy.lib");
    PyObject* parsed = nullptr;
    if (numpy_lib != nullptr) {
        PyObject* numpy_version = PyObject_GetAttrString(numpy_lib, "NumpyVersion");
        Py_DECREF(numpy_lib);
        if (numpy_version != nullptr) {
            parsed = PyObject_CallOneArg(numpy_version, version);
            Py_DECREF(numpy_version);
        }
    }
    Py_DECREF(version);
    if (parsed == nullptr)
        return nullptr;
    PyObject* major_object = PyObject_GetAttrString(parsed, "major");
    Py_DECREF(parsed);
    if (major_object == nullptr)
        return nullptr;
    long major = PyLong_AsLong(major_object);
    Py_DECREF(major_object);
    if (major == -1 && PyErr_Occurred())
        return nullptr;

    PyObject* multiarray = PyImport_ImportModule(major >= 2 ? "numpy._core.multiarray" : "numpy.core.multiarray");
    if (multiarray == nullptr)
        return nullptr;
    PyObject* capsule = PyObject_GetAttrString(multiarray, "_ARRAY_API");
    Py_DECREF(multiarray);
    if (capsule == nullptr)
        return nullptr;
    if (!PyCapsule_CheckExact(capsule)) {
        Py_DECREF(capsule);
        PyErr_SetString(PyExc_RuntimeError, "_ARRAY_API is not a capsule");
        return nullptr;
    }
    void** table = static_cast<void**>(PyCapsule_GetPointer(capsule, nullptr));
    Py_DECREF(capsule);
    return table;
}

// Installs `table` as the API table unless it is installed already, checking
// that the running NumPy offers what the headers expect. Calls only into
// NumPy's C functions, no Python code, so it runs under `binding`.
bool install_numpy_api(void** table) {
    std::lock_guard<StateLock> hold(binding);
    if (numpy_ready.load(std::memory_order_relaxed))
        return true;
    PyArray_API = table;
    if (NPY_VERSION < PyArray_GetNDArrayCVersion()) {
        PyErr_Format(PyExc_RuntimeError,
                     "module compiled against NumPy ABI version 0x%x but the running NumPy has 0x%x",
                     static_cast<int>(NPY_VERSION), static_cast<int>(PyArray_GetNDArrayCVersion()));
        PyArray_API = nullptr;
        return false;
    }
    // NumPy 2 headers read descriptor fields through this version: it must be
    // the running NumPy's, or descriptor access reads the wrong layout.
    PyArray_RUNTIME_VERSION = static_cast<int>(PyArray_GetNDArrayCFeatureVersion());
    if (NPY_FEATURE_VERSION > PyArray_RUNTIME_VERSION) {
        PyErr_Format(PyExc_RuntimeError, "module compiled for NumPy C-API version 0x%x but the running NumPy has 0x%x",
                     static_cast<int>(NPY_FEATURE_VERSION), PyArray_RUNTIME_VERSION);
        PyArray_API = nullptr;
        return false;
    }
    numpy_ready.store(true, kPublish);
    return true;
}

} // namespace

bool ensure_numpy() noexcept {
    if (numpy_ready.load(kObserve)) [[likely]]
        return true;
    // Importing NumPy runs Python code, so the table is looked up outside
    // the lock; two threads may both look it up, and the first installs it.
    void** table = find_numpy_api();
    if (table == nullptr || !install_numpy_api(table)) {
        // Running out of memory is no sign of a broken NumPy: it stays a
        // MemoryError, and the next call tries again.
        if (!PyErr_ExceptionMatches(PyExc_MemoryError))
            raise_internal("the NumPy array API cannot be accessed", nullptr);
        return false;
    }
    return true;
}

} // namespace velkor::frame::detail
