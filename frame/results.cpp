// Building Python results: arrays that take over routine buffers, str, and the
// containers that hold them.
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "frame/numpy.hpp"
#include "textrules/textrules.hpp"

namespace velkor::frame {

namespace detail {

namespace {

int type_number_of(Element element) {
    switch (element) {
    case Element::f64:
        return NPY_FLOAT64;
    case Element::i64:
        return NPY_INT64;
    case Element::boolean:
        return NPY_BOOL;
    case Element::u8:
        return NPY_UINT8;
    case Element::u32:
        return NPY_UINT32;
    }
    return NPY_NOTYPE;
}

} // namespace

PyObject* wrap_buffer(void* block, Element element, std::span<const Py_ssize_t> shape) noexcept {
    // Results are often built as the items of one tuple: when an earlier item
    // failed, its exception is pending, and no Python or NumPy call may run
    // on top of it. The failure goes through unchanged.
    if (PyErr_Occurred()) {
        std::free(block);
        return nullptr;
    }
    if (block == nullptr)
        return PyErr_NoMemory();
    if (!ensure_numpy()) {
        std::free(block);
        return nullptr;
    }
    PyTypeObject* type = owner_type();
    if (type == nullptr) {
        std::free(block);
        return nullptr;
    }
    OutputBuffer* owner = PyObject_New(OutputBuffer, type);
    if (owner == nullptr) {
        std::free(block);
        return nullptr;
    }
    owner->block = block; // from here on the owner frees the block

    PyArray_Descr* descr = PyArray_DescrFromType(type_number_of(element));
    if (descr == nullptr) {
        Py_DECREF(owner);
        return nullptr;
    }
    npy_intp dims[NPY_MAXDIMS];
    npy_intp strides[NPY_MAXDIMS];
    const int nd = static_cast<int>(shape.size());
    npy_intp step = static_cast<npy_intp>(PyDataType_ELSIZE(descr));
    for (int k = nd - 1; k >= 0; --k) {
        dims[k] = static_cast<npy_intp>(shape[static_cast<std::size_t>(k)]);
        strides[k] = step;
        step *= dims[k] > 0 ? dims[k] : 1;
    }
    PyObject* array =
        PyArray_NewFromDescr(&PyArray_Type, descr, nd, dims, strides, block, NPY_ARRAY_WRITEABLE, nullptr);
    if (array == nullptr) {
        Py_DECREF(owner);
        return nullptr;
    }
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array), reinterpret_cast<PyObject*>(owner)) < 0) {
        // NumPy released the owner (and so the block) already; the array does
        // not own its data and can go.
        Py_DECREF(array);
        return nullptr;
    }
    return array;
}

} // namespace detail

PyObject* str(std::string_view utf8) noexcept {
    if (PyErr_Occurred())
        return nullptr; // an earlier item of the same result failed (see wrap_buffer)
    return PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "strict");
}

PyObject* text(const textrules::TextBuffer& text) noexcept {
    if (!text.ascii())
        return str(text.view());
    if (PyErr_Occurred())
        return nullptr; // an earlier item of the same result failed (see wrap_buffer)
    // Every byte is below 0x80: the text is the str's own data, copied
    // without decoding (the large texts of the writers go this way).
    const std::string_view ascii = text.view();
    PyObject* result = PyUnicode_New(static_cast<Py_ssize_t>(ascii.size()), 127);
    if (result != nullptr && !ascii.empty())
        std::memcpy(PyUnicode_1BYTE_DATA(result), ascii.data(), ascii.size());
    return result;
}

PyObject* str_list(const RepeatedTexts& texts) noexcept {
    if (PyErr_Occurred())
        return nullptr; // an earlier item of the same result failed (see wrap_buffer)
    // One str per distinct text (str is immutable, so items may share it);
    // the list then only takes references.
    const std::vector<std::string>& distinct = texts.distinct();
    std::vector<PyObject*> made;
    try {
        made.reserve(distinct.size());
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    for (const std::string& text : distinct) {
        PyObject* item = str(text);
        if (item == nullptr)
            break;
        made.push_back(item);
    }
    PyObject* list = made.size() == distinct.size() ? PyList_New(static_cast<Py_ssize_t>(texts.size())) : nullptr;
    if (list != nullptr) {
        for (std::size_t k = 0; k < texts.size(); ++k) {
            PyObject* item = made[texts.index(k)];
            Py_INCREF(item);
            PyList_SET_ITEM(list, static_cast<Py_ssize_t>(k), item);
        }
    }
    for (PyObject* item : made)
        Py_DECREF(item);
    return list;
}

PyObject* tuple(std::initializer_list<PyObject*> items) noexcept {
    // One item null (an earlier failure) or a tuple that cannot be made
    // releases them all.
    bool complete = true;
    for (PyObject* item : items)
        complete = complete && item != nullptr;
    PyObject* result = complete ? PyTuple_New(static_cast<Py_ssize_t>(items.size())) : nullptr;
    if (result == nullptr) {
        for (PyObject* item : items)
            Py_XDECREF(item);
        return nullptr;
    }
    Py_ssize_t k = 0;
    for (PyObject* item : items)
        PyTuple_SET_ITEM(result, k++, item);
    return result;
}

PyObject* dict(std::initializer_list<std::pair<const char*, PyObject*>> items) noexcept {
    bool complete = true;
    for (const auto& item : items)
        complete = complete && item.second != nullptr;
    PyObject* result = complete ? PyDict_New() : nullptr;
    if (result != nullptr) {
        // Keys made anew, not interned: PyDict_SetItemString interns its key,
        // and CPython 3.13's free-threaded build races when threads intern
        // the same new string at once (ThreadSanitizer reports it between
        // the comparison of one thread and the immortalisation of another).
        for (const auto& [key, value] : items) {
            PyObject* name = PyUnicode_FromString(key);
            const int status = name != nullptr ? PyDict_SetItem(result, name, value) : -1;
            Py_XDECREF(name);
            if (status < 0) {
                Py_CLEAR(result);
                break;
            }
        }
    }
    for (const auto& item : items)
        Py_XDECREF(item.second);
    return result;
}

} // namespace velkor::frame
