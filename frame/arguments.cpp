// Argument binding with CPython's messages, and the conversion of each
// argument kind to its native value.
#include <cstring>
#include <limits>
#include <optional>

#include "frame/numpy.hpp"

namespace velkor::frame::detail {

// ---------------------------------------------------------------------------
// Binding
// ---------------------------------------------------------------------------

namespace {

[[gnu::cold]] void raise_surplus(const char* function, std::size_t count, std::size_t required,
                                 Py_ssize_t given) noexcept {
    const char* verb = given == 1 ? "was" : "were";
    if (required == count)
        PyErr_Format(PyExc_TypeError, "%s() takes %zu positional arguments but %zd %s given", function, count, given,
                     verb);
    else
        PyErr_Format(PyExc_TypeError, "%s() takes from %zu to %zu positional arguments but %zd %s given", function,
                     required, count, given, verb);
}

[[gnu::cold]] void raise_unexpected_keyword(const char* function, PyObject* keyword) noexcept {
    PyObject* text = PyObject_Str(keyword);
    if (text == nullptr)
        return;
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function, text);
    Py_DECREF(text);
}

/// Appends `piece` (a new reference, or null after a failure) to `*text`; on
/// any failure `*text` becomes null with the exception set.
void append(PyObject** text, PyObject* piece) noexcept {
    if (piece == nullptr) {
        Py_CLEAR(*text);
        return;
    }
    PyUnicode_Append(text, piece);
    Py_DECREF(piece);
}

[[gnu::cold]] void raise_missing(const char* function, const char* const* names, std::size_t required,
                                 PyObject* const* slots) noexcept {
    std::size_t missing = 0;
    for (std::size_t k = 0; k < required; ++k)
        missing += slots[k] == nullptr;
    // 'a'; 'a' and 'b'; 'a', 'b', and 'c': built as a str, so that running out
    // of memory here is a MemoryError like anywhere else.
    PyObject* list = PyUnicode_FromStringAndSize("", 0);
    std::size_t seen = 0;
    for (std::size_t k = 0; k < required && list != nullptr; ++k) {
        if (slots[k] != nullptr)
            continue;
        ++seen;
        const char* separator = seen == 1 ? "" : seen < missing ? ", " : missing > 2 ? ", and " : " and ";
        append(&list, PyUnicode_FromFormat("%s'%s'", separator, names[k]));
    }
    if (list == nullptr)
        return;
    PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %U", function, missing,
                 missing == 1 ? "" : "s", list);
    Py_DECREF(list);
}

} // namespace

bool bind_arguments(const char* function, const char* const* names, std::size_t count, std::size_t required,
                    PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots) noexcept {
    if (static_cast<std::size_t>(nargs) > count) {
        raise_surplus(function, count, required, nargs);
        return false;
    }
    for (Py_ssize_t k = 0; k < nargs; ++k)
        slots[k] = args[k];
    if (kwnames != nullptr) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
            Py_ssize_t length = 0;
            const char* text = PyUnicode_Check(keyword) ? PyUnicode_AsUTF8AndSize(keyword, &length) : nullptr;
            if (text == nullptr)
                PyErr_Clear(); // a name whose text cannot be read matches nothing
            std::size_t match = count;
            if (text != nullptr) {
                for (std::size_t p = 0; p < count; ++p) {
                    if (std::strlen(names[p]) == static_cast<std::size_t>(length) &&
                        std::memcmp(names[p], text, static_cast<std::size_t>(length)) == 0) {
                        match = p;
                        break;
                    }
                }
            }
            if (match == count) {
                raise_unexpected_keyword(function, keyword);
                return false;
            }
            if (slots[match] != nullptr) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function, names[match]);
                return false;
            }
            slots[match] = args[nargs + k];
        }
    }
    for (std::size_t k = 0; k < required; ++k) {
        if (slots[k] == nullptr) {
            raise_missing(function, names, required, slots);
            return false;
        }
    }
    return true;
}

void prefix_conversion_error(const char* parameter) noexcept {
    if (!PyErr_ExceptionMatches(PyExc_TypeError))
        return;
    PyObject* caught = take_exception();
    if (caught == nullptr || Py_TYPE(caught) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
        restore_exception(caught); // a subclass of TypeError stays as it is
        return;
    }
    PyObject* cause = PyException_GetCause(caught);
    PyObject* text = PyObject_Str(caught);
    Py_DECREF(caught);
    PyObject* message = text != nullptr ? PyUnicode_FromFormat("argument '%s': %U", parameter, text) : nullptr;
    Py_XDECREF(text);
    PyObject* replacement = message != nullptr ? PyObject_CallOneArg(PyExc_TypeError, message) : nullptr;
    Py_XDECREF(message);
    if (replacement == nullptr) {
        Py_XDECREF(cause);
        return;
    }
    PyException_SetCause(replacement, cause); // steals `cause`, which may be null
    PyErr_SetObject(PyExc_TypeError, replacement);
    Py_DECREF(replacement);
}

// ---------------------------------------------------------------------------
// Scalars
// ---------------------------------------------------------------------------

namespace {

/// After a failed lookup of an attribute of the argument's type: -1 when it
/// failed for want of memory (that MemoryError stands), else 0 with the failure
/// cleared (the type is taken as not being a NumPy boolean's).
int lookup_failed() noexcept {
    if (PyErr_ExceptionMatches(PyExc_MemoryError))
        return -1;
    PyErr_Clear();
    return 0;
}

// A NumPy boolean scalar: its type's __module__ is "numpy" and its __name__
// "bool_" (NumPy 1.x) or "bool" (NumPy 2.x). 1 when it is, 0 when not, -1
// with an exception set.
int is_numpy_bool_scalar(PyObject* o) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(o));
    PyObject* module = PyObject_GetAttrString(type, "__module__");
    if (module == nullptr)
        return lookup_failed();
    bool numpy = PyUnicode_Check(module) && PyUnicode_CompareWithASCIIString(module, "numpy") == 0;
    Py_DECREF(module);
    if (!numpy)
        return 0;
    PyObject* name = PyObject_GetAttrString(type, "__name__");
    if (name == nullptr)
        return lookup_failed();
    bool match = PyUnicode_Check(name) && (PyUnicode_CompareWithASCIIString(name, "bool_") == 0 ||
                                           PyUnicode_CompareWithASCIIString(name, "bool") == 0);
    Py_DECREF(name);
    return match ? 1 : 0;
}

} // namespace

bool convert_bool(PyObject* o, bool& out) {
    if (o == Py_True || o == Py_False) {
        out = o == Py_True;
        return true;
    }
    const int numpy_bool = is_numpy_bool_scalar(o);
    if (numpy_bool < 0)
        return false;
    if (numpy_bool > 0) {
        PyNumberMethods* number = Py_TYPE(o)->tp_as_number;
        if (number != nullptr && number->nb_bool != nullptr) {
            int truth = number->nb_bool(o);
            if (truth < 0)
                return false;
            out = truth != 0;
            return true;
        }
    }
    raise_wrong_kind(o, "bool");
    return false;
}

bool convert_u64(PyObject* o, std::uint64_t& out) {
    unsigned long long value;
    if (PyLong_Check(o)) {
        value = PyLong_AsUnsignedLongLong(o);
    } else {
        PyObject* index = PyNumber_Index(o);
        if (index == nullptr)
            return false;
        value = PyLong_AsUnsignedLongLong(index);
        Py_DECREF(index);
    }
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred())
        return false;
    out = value;
    return true;
}

bool convert_f64(PyObject* o, double& out) {
    if (PyFloat_CheckExact(o)) {
        out = PyFloat_AS_DOUBLE(o);
        return true;
    }
    double value = PyFloat_AsDouble(o);
    if (value == -1.0 && PyErr_Occurred())
        return false;
    out = value;
    return true;
}

bool convert_bool_triple(PyObject* o, std::array<bool, 3>& out) {
    if (!PySequence_Check(o)) {
        raise_wrong_kind(o, "Sequence");
        return false;
    }
    Py_ssize_t length = PyObject_Size(o);
    if (length < 0)
        return false;
    if (length != 3) {
        PyErr_Format(PyExc_ValueError, "expected a sequence of length 3 (got %zd)", length);
        return false;
    }
    for (Py_ssize_t k = 0; k < 3; ++k) {
        PyObject* index = PyLong_FromSsize_t(k);
        if (index == nullptr)
            return false;
        PyObject* item = PyObject_GetItem(o, index);
        Py_DECREF(index);
        if (item == nullptr)
            return false;
        bool ok = convert_bool(item, out[static_cast<std::size_t>(k)]);
        Py_DECREF(item);
        if (!ok)
            return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Lists of items
// ---------------------------------------------------------------------------

namespace {

/// A strong reference released when it goes out of scope, also when a
/// conversion throws (std::bad_alloc from a growing vector, for one).
struct Reference {
    explicit Reference(PyObject* object) noexcept : object(object) {}
    Reference(const Reference&) = delete;
    Reference& operator=(const Reference&) = delete;
    ~Reference() { Py_XDECREF(object); }
    PyObject* const object;
};

/// Visits the items of a list argument in iteration order, calling
/// `take(item)` with a borrowed reference that stays valid during the call.
/// Exact lists and tuples are walked by index, re-reading the length at every
/// step as their iterators do; anything else goes through the iterator
/// protocol. A list is walked under its critical section, as CPython's own
/// list functions walk it: `take` may run Python code (`__index__`), which
/// suspends the section, so each item is referenced before it is taken and the
/// length and item re-read at the next step.
template <class Take>
bool for_each_item(PyObject* o, Take&& take) {
    if (PyUnicode_Check(o)) {
        PyErr_SetString(PyExc_TypeError, "a str cannot be taken as a list of items");
        return false;
    }
    if (!PySequence_Check(o)) {
        raise_wrong_kind(o, "Sequence");
        return false;
    }
    if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
        bool is_list = PyList_CheckExact(o);
        const ObjectSection section(is_list ? o : nullptr);
        for (Py_ssize_t k = 0;; ++k) {
            Py_ssize_t size = is_list ? PyList_GET_SIZE(o) : PyTuple_GET_SIZE(o);
            if (k >= size)
                return true;
            const Reference item(Py_NewRef(is_list ? PyList_GET_ITEM(o, k) : PyTuple_GET_ITEM(o, k)));
            if (!take(item.object))
                return false;
        }
    }
    const Reference iterator(PyObject_GetIter(o));
    if (iterator.object == nullptr)
        return false;
    for (;;) {
        const Reference item(PyIter_Next(iterator.object));
        if (item.object == nullptr)
            return !PyErr_Occurred();
        if (!take(item.object))
            return false;
    }
}

/// Largest reservation taken on the word of a length that is only a hint.
constexpr Py_ssize_t kTrustedHint = Py_ssize_t{1} << 16;

/// The length of a list argument as a capacity hint; a failing length is
/// ignored. Only exact lists and tuples hold their items already, so only
/// their length is taken whole: any other sequence may claim a length it never
/// delivers, and reserving that much would fail a call that is fine.
std::size_t size_hint(PyObject* o) {
    if (PyList_CheckExact(o))
        return static_cast<std::size_t>(PyList_GET_SIZE(o));
    if (PyTuple_CheckExact(o))
        return static_cast<std::size_t>(PyTuple_GET_SIZE(o));
    if (PyUnicode_Check(o) || !PySequence_Check(o))
        return 0;
    Py_ssize_t n = PySequence_Size(o);
    if (n < 0) {
        PyErr_Clear();
        return 0;
    }
    return static_cast<std::size_t>(n < kTrustedHint ? n : kTrustedHint);
}

// Signed integer item through PyLong_AsLong semantics (honours __index__).
bool item_to_long(PyObject* item, long long& out) {
    if constexpr (sizeof(long) == 8) {
        long v = PyLong_AsLong(item);
        if (v == -1 && PyErr_Occurred())
            return false;
        out = v;
    } else {
        long long v = PyLong_AsLongLong(item);
        if (v == -1 && PyErr_Occurred())
            return false;
        out = v;
    }
    return true;
}

} // namespace

bool convert_i64_list(PyObject* o, std::vector<std::int64_t>& out) {
    out.reserve(size_hint(o));
    return for_each_item(o, [&](PyObject* item) {
        long long v;
        if (!item_to_long(item, v))
            return false;
        out.push_back(static_cast<std::int64_t>(v));
        return true;
    });
}

bool convert_f64_list(PyObject* o, std::vector<double>& out) {
    out.reserve(size_hint(o));
    return for_each_item(o, [&](PyObject* item) {
        double v;
        if (!convert_f64(item, v))
            return false;
        out.push_back(v);
        return true;
    });
}

bool convert_byte_list(PyObject* o, std::vector<std::uint8_t>& out) {
    // bytes and bytearray iterate as their byte values: take them directly.
    if (PyBytes_CheckExact(o)) {
        const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o));
        out.assign(data, data + PyBytes_GET_SIZE(o));
        return true;
    }
    if (PyByteArray_CheckExact(o)) {
        // A bytearray can be resized by another thread; copied under its
        // section (which CPython's bytearray methods hold from 3.14 on).
        const ObjectSection section(o);
        const auto* data = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(o));
        out.assign(data, data + PyByteArray_GET_SIZE(o));
        return true;
    }
    out.reserve(size_hint(o));
    return for_each_item(o, [&](PyObject* item) {
        long long v;
        if (!item_to_long(item, v))
            return false;
        if (v < 0 || v > 255) {
            PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
            return false;
        }
        out.push_back(static_cast<std::uint8_t>(v));
        return true;
    });
}

namespace {

/// The UTF-8 text of `item`, valid as long as the str is; nothing, with an
/// exception set, when it is not a str or has no UTF-8 text. Runs no Python
/// code.
inline std::optional<std::string_view> text_of(PyObject* item) {
    if (!PyUnicode_Check(item)) {
        raise_wrong_kind(item, "str");
        return std::nullopt;
    }
    Py_ssize_t length = 0;
    const char* text;
    if (PyUnicode_IS_ASCII(item)) [[likely]] {
        // The usual line: ASCII text, which is its UTF-8 text as well, read
        // without a call. It lies right after the object header of a str, and
        // in a block of its own for an instance of a str subclass (NumPy's
        // str_ items, for one); either is fixed for the object's life.
        text = static_cast<const char*>(PyUnicode_DATA(item));
        length = PyUnicode_GET_LENGTH(item);
    } else {
        text = PyUnicode_AsUTF8AndSize(item, &length);
        if (text == nullptr)
            return std::nullopt;
    }
    return std::string_view(text, static_cast<std::size_t>(length));
}

/// How many items ahead the text-list loops ask for an object header: the
/// str objects of a long list lie far apart in memory, so that each would
/// otherwise be a cache miss waited for in turn.
constexpr Py_ssize_t kItemsAhead = 8;

#if defined(Py_GIL_DISABLED)
/// The UTF-8 text of an item of a list read under its critical section, on
/// free-threaded builds. CPython makes the UTF-8 text a str keeps under the
/// str's own critical section, and waiting for that would suspend the list's:
/// another thread could then replace items whose texts are viewed, or resize
/// the item array. So the text of a str that is not ASCII is encoded into a
/// bytes object of the call's own instead, which waits for nothing and runs
/// no Python code (a wrong item's error does, but ends the reading).
[[gnu::cold]] std::optional<std::string_view> encoded_text(PyObject* item, TextItems& out) {
    if (!PyUnicode_Check(item)) {
        raise_wrong_kind(item, "str");
        return std::nullopt;
    }
    PyObject* bytes = PyUnicode_AsUTF8String(item);
    if (bytes == nullptr)
        return std::nullopt;
    out.adopt(bytes);
    return std::string_view(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
}
#endif

} // namespace

bool convert_text_list(PyObject* o, TextItems& out, bool borrow) {
    const bool is_list = PyList_CheckExact(o);
    if (is_list || PyTuple_CheckExact(o)) {
        // Taking a text runs no Python code, so the container cannot change
        // while it is walked: its item array is read directly, a list under
        // its critical section (which a borrowed list keeps to the end of the
        // call).
        if (is_list)
            out.enter_list(o);
        PyObject* const* items = PySequence_Fast_ITEMS(o);
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
        if (borrow)
            out.reserve_views(static_cast<std::size_t>(n));
        else
            out.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t k = 0; k < n; ++k) {
            if (k + kItemsAhead < n) {
                if (borrow)
                    prefetch(items[k + kItemsAhead]);
                else
                    prefetch<true>(items[k + kItemsAhead]);
            }
#if defined(Py_GIL_DISABLED)
            const std::optional<std::string_view> text = PyUnicode_Check(items[k]) && PyUnicode_IS_ASCII(items[k])
                                                             ? text_of(items[k])
                                                             : encoded_text(items[k], out);
#else
            const std::optional<std::string_view> text = text_of(items[k]);
#endif
            if (!text)
                return false;
            if (borrow)
                out.push_view(*text);
            else
                out.push(items[k], *text);
        }
        if (!borrow)
            out.leave_list(); // every item is referenced
        return true;
    }
    out.reserve(size_hint(o));
    return for_each_item(o, [&](PyObject* item) {
        const std::optional<std::string_view> text = text_of(item);
        if (!text)
            return false;
        out.push(item, *text);
        return true;
    });
}

// ---------------------------------------------------------------------------
// Arrays
// ---------------------------------------------------------------------------

namespace {

struct ElementInfo {
    int type_number;
    const char* label;
};

ElementInfo element_info(Element element, int ndim) {
    switch (element) {
    case Element::f64:
        return {NPY_FLOAT64, ndim == 1 ? "ndarray[float64, 1-D]" : "ndarray[float64, 2-D]"};
    case Element::i64:
        return {NPY_INT64, ndim == 1 ? "ndarray[int64, 1-D]" : "ndarray[int64, 2-D]"};
    case Element::boolean:
        return {NPY_BOOL, ndim == 1 ? "ndarray[bool, 1-D]" : "ndarray[bool, 2-D]"};
    case Element::u8:
        return {NPY_UINT8, ndim == 1 ? "ndarray[uint8, 1-D]" : "ndarray[uint8, 2-D]"};
    case Element::u32:
        return {NPY_UINT32, ndim == 1 ? "ndarray[uint32, 1-D]" : "ndarray[uint32, 2-D]"};
    }
    return {NPY_NOTYPE, "ndarray"};
}

} // namespace

bool accept_array(PyObject* o, Element element, int ndim, PyObject*& ref, ArrayShape& shape) {
    if (!ensure_numpy())
        return false;
    ElementInfo info = element_info(element, ndim);
    if (!PyArray_Check(o)) {
        raise_wrong_kind(o, info.label);
        return false;
    }
    auto* array = reinterpret_cast<PyArrayObject*>(o);
    if (PyArray_NDIM(array) != ndim) {
        raise_wrong_kind(o, info.label);
        return false;
    }
    PyArray_Descr* have = PyArray_DESCR(array);
    PyArray_Descr* want = PyArray_DescrFromType(info.type_number);
    if (want == nullptr)
        return false;
    bool same = have == want || PyArray_EquivTypes(have, want);
    Py_DECREF(want);
    if (!same) {
        raise_wrong_kind(o, info.label);
        return false;
    }
    const npy_intp* dims = PyArray_DIMS(array);
    const npy_intp* strides = PyArray_STRIDES(array);
    shape.data = static_cast<const char*>(PyArray_DATA(array));
    for (int k = 0; k < ndim; ++k) {
        shape.dims[k] = static_cast<std::size_t>(dims[k]);
        shape.strides[k] = static_cast<std::ptrdiff_t>(strides[k]);
    }
    ref = Py_NewRef(o);
    return true;
}

} // namespace velkor::frame::detail

velkor::frame::TextItems::~TextItems() {
    section_.leave();
    const std::size_t n = refs_.size();
    constexpr auto ahead = static_cast<std::size_t>(detail::kItemsAhead);
    for (std::size_t k = 0; k < n; ++k) {
        if (k + ahead < n)
            prefetch<true>(refs_[k + ahead]);
        Py_DECREF(refs_[k]);
    }
}
