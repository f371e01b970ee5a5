// Binding of the NumPy C API at first use. This source defines the API table;
// the frame's other sources refer to it.
#define VELKOR_FRAME_DEFINES_NUMPY_API
#include "frame/numpy.hpp"

namespace velkor::frame::detail {

namespace {

bool numpy_ready = false;

// Takes the API table from `<module>._ARRAY_API`, where the module is
// numpy._core.multiarray for NumPy 2 and numpy.core.multiarray for NumPy 1,
// and checks that the running NumPy offers what the headers expect.
bool bind_numpy_api() {
    PyObject* numpy = PyImport_ImportModule("numpy");
    if (numpy == nullptr)
        return false;
    PyObject* version = PyObject_GetAttrString(numpy, "__version__");
    Py_DECREF(numpy);
    if (version == nullptr)
        return false;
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
        return false;
    PyObject* major_object = PyObject_GetAttrString(parsed, "major");
    Py_DECREF(parsed);
    if (major_object == nullptr)
        return false;
    long major = PyLong_AsLong(major_object);
    Py_DECREF(major_object);
    if (major == -1 && PyErr_Occurred())
        return false;

    PyObject* multiarray = PyImport_ImportModule(major >= 2 ? "numpy._core.multiarray" : "numpy.core.multiarray");
    if (multiarray == nullptr)
        return false;
    PyObject* capsule = PyObject_GetAttrString(multiarray, "_ARRAY_API");
    Py_DECREF(multiarray);
    if (capsule == nullptr)
        return false;
    if (!PyCapsule_CheckExact(capsule)) {
        Py_DECREF(capsule);
        PyErr_SetString(PyExc_RuntimeError, "_ARRAY_API is not a capsule");
        return false;
    }
    void** table = static_cast<void**>(PyCapsule_GetPointer(capsule, nullptr));
    Py_DECREF(capsule);
    if (table == nullptr)
        return false;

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
    return true;
}

} // namespace

bool ensure_numpy() noexcept {
    if (numpy_ready) [[likely]]
        return true;
    if (!bind_numpy_api()) {
        // Running out of memory is no sign of a broken NumPy: it stays a
        // MemoryError, and the next call tries again.
        if (!PyErr_ExceptionMatches(PyExc_MemoryError))
            raise_internal("the NumPy array API cannot be accessed", nullptr);
        return false;
    }
    numpy_ready = true;
    return true;
}

} // namespace velkor::frame::detail
