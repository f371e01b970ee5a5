// The binding frame: module creation, argument binding and conversion, result
// building and exception translation for the velkor extension modules. This is
// the only code that sees Python and NumPy; the routines it calls work on the
// plain types of core/routine.hpp.
//
// A module declares each Python function once (frame/declaration.hpp) and
// writes the call of its routine on the converted values:
//
//     constexpr frame::Function kScale{
//         "scale_rs",
//         frame::Parameters{
//             frame::Parameter<kind::Array<double, 1>>{"values"},
//             frame::Parameter<kind::Bool>{"flag", false},
//         },
//         "Scale the values.\n"};
//
//     PyObject* scale_rs(ArrayView<double, 1> values, bool flag) {
//         auto outcome = scale(values, flag);
//         if (!outcome)
//             return frame::raise_failure(outcome.failure());
//         return frame::array(std::move(outcome.value()), {n});
//     }
//
//     constexpr frame::FunctionEntry kFunctions[] = {frame::entry<kScale, scale_rs>()};
//
// `entry` checks the declaration at compile time and derives the rest: the
// wrapper CPython calls, which binds and converts the arguments by the
// declaration, and the docstring "scale_rs(values, flag=False)\n--\n\n...".
#pragma once

#ifndef PY_SSIZE_T_CLEAN
#define PY_SSIZE_T_CLEAN
#endif
#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/routine.hpp"
#include "frame/declaration.hpp"

namespace velkor::textrules {
class TextBuffer;
}

namespace velkor::frame {

// ---------------------------------------------------------------------------
// Module definition and initialisation
// ---------------------------------------------------------------------------

/// Signature of a fast-call function with keywords (METH_FASTCALL | METH_KEYWORDS).
using FastFunction = PyObject* (*)(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

struct FunctionEntry;
template <const auto& F, auto Impl>
consteval FunctionEntry entry();

/// One registered Python function: name, docstring (text signature line, "--",
/// an empty line, then the description) and wrapper. Made only by `entry`,
/// from a checked declaration.
struct FunctionEntry {
    const char* const name;
    const FastFunction wrapper;
    const char* const doc;

private:
    constexpr FunctionEntry(const char* name, FastFunction wrapper, const char* doc)
        : name(name), wrapper(wrapper), doc(doc) {}

    template <const auto& F, auto Impl>
    friend consteval FunctionEntry entry();
};

/// Everything that distinguishes one extension module from another. One static
/// instance per module, passed to `initialise_module` from its PyInit function.
struct ModuleDefinition {
    const char* name;                         ///< short module name, e.g. "_pairscan"
    const char* internal_error_name;          ///< dotted name of the internal-error class
    const char* owner_type_name;              ///< dotted name of the output buffer owner type
    std::span<const FunctionEntry> functions; ///< in registration order
};

/// Creates (once per process) and returns a new reference to the module, or
/// null with an exception set. Called from PyInit_<name>.
PyObject* initialise_module(const ModuleDefinition& definition) noexcept;

/// The end of every module source: its initialisation function, the only
/// symbol the module exports, for the module `velkor.<name>` with the table of
/// functions `functions`. The name is written once; the names of the
/// internal-error class and of the output buffer owner type follow from it.
#define VELKOR_MODULE(name, functions)                                                                                 \
    PyMODINIT_FUNC PyInit_##name(void) {                                                                               \
        static constexpr ::velkor::frame::ModuleDefinition definition{#name, "velkor." #name ".InternalError",         \
                                                                      "velkor." #name "._OutputBuffer", functions};    \
        return ::velkor::frame::initialise_module(definition);                                                         \
    }

// ---------------------------------------------------------------------------
// Argument kinds
// ---------------------------------------------------------------------------

/// The critical section of one object on free-threaded builds, held from
/// `enter` to `leave` (or destruction): the lock CPython's own list functions
/// take, so that no other thread changes the list meanwhile. CPython suspends
/// it whenever this thread detaches from the interpreter (to wait for a lock)
/// and resumes it afterwards, and Python code run on this thread inside it
/// may change the object too: a section protects only what is read between
/// two such points. Nothing on builds with the interpreter lock, which holds
/// for the whole call.
class ObjectSection {
public:
    ObjectSection() = default;
    /// Enters the section of `o` unless it is null.
    explicit ObjectSection(PyObject* o) noexcept {
        if (o != nullptr)
            enter(o);
    }
    ObjectSection(const ObjectSection&) = delete; // linked into the thread's stack of sections by address
    ObjectSection& operator=(const ObjectSection&) = delete;
    ~ObjectSection() { leave(); }

#if defined(Py_GIL_DISABLED)
    void enter(PyObject* o) noexcept {
        PyCriticalSection_Begin(&section_, o);
        held_ = true;
    }
    void leave() noexcept {
        if (held_) {
            held_ = false;
            PyCriticalSection_End(&section_);
        }
    }

private:
    PyCriticalSection section_;
    bool held_ = false;
#else
    void enter(PyObject*) noexcept {}
    void leave() noexcept {}
#endif
};

/// Text items of a list argument: UTF-8 views into the str objects (or into
/// bytes objects of their UTF-8 text), which are kept alive for the duration
/// of the call, by a reference to each, or by their container (see
/// kind::BorrowedTextList).
class TextItems {
public:
    TextItems() = default;
    TextItems(const TextItems&) = delete;
    TextItems& operator=(const TextItems&) = delete;
    ~TextItems();

    void reserve(std::size_t n) {
        views_.reserve(n);
        refs_.reserve(n);
    }
    void reserve_views(std::size_t n) { views_.reserve(n); }
    /// Keeps a reference to `item` (borrowed) and a view of its UTF-8 text.
    /// When growing fails (std::bad_alloc), nothing is left taken that the
    /// destructor does not release.
    void push(PyObject* item, std::string_view text) {
        refs_.push_back(item);
        Py_INCREF(item);
        views_.push_back(text);
    }
    /// Keeps only a view of the text of an item that is kept alive otherwise.
    void push_view(std::string_view text) { views_.push_back(text); }
    /// Keeps `object` (a new reference, released also when keeping it fails)
    /// until the end of the call.
    void adopt(PyObject* object) {
        try {
            refs_.push_back(object);
        } catch (...) {
            Py_DECREF(object);
            throw;
        }
    }
    /// The section of the list the items are read from (free-threaded builds):
    /// held from the reading of the list until `leave_list` or the end of
    /// the call.
    void enter_list(PyObject* list) noexcept { section_.enter(list); }
    void leave_list() noexcept { section_.leave(); }
    std::span<const std::string_view> views() const noexcept { return views_; }

private:
    std::vector<std::string_view> views_;
    std::vector<PyObject*> refs_;
    ObjectSection section_;
};

/// A strong reference to an accepted input array, released when the call ends,
/// and the typed read-only view over its data.
template <class View>
struct HeldArray {
    HeldArray() = default;
    HeldArray(const HeldArray&) = delete;
    HeldArray& operator=(const HeldArray&) = delete;
    ~HeldArray() { Py_XDECREF(ref); }
    PyObject* ref = nullptr;
    View view{};
};

namespace detail {
// Converters; each returns false with a Python exception set.
bool convert_bool(PyObject* o, bool& out);
bool convert_u64(PyObject* o, std::uint64_t& out);
bool convert_f64(PyObject* o, double& out);
bool convert_bool_triple(PyObject* o, std::array<bool, 3>& out);
bool convert_i64_list(PyObject* o, std::vector<std::int64_t>& out);
bool convert_f64_list(PyObject* o, std::vector<double>& out);
bool convert_byte_list(PyObject* o, std::vector<std::uint8_t>& out);
bool convert_text_list(PyObject* o, TextItems& out, bool borrow = false);

/// Element types of arrays, with the label used in wrong-kind messages.
enum class Element { f64, i64, boolean, u8, u32 };
template <class T>
constexpr Element element_of();
template <>
constexpr Element element_of<double>() {
    return Element::f64;
}
template <>
constexpr Element element_of<std::int64_t>() {
    return Element::i64;
}
template <>
constexpr Element element_of<bool>() {
    return Element::boolean;
}
template <>
constexpr Element element_of<std::uint8_t>() {
    return Element::u8;
}
template <>
constexpr Element element_of<std::uint32_t>() {
    return Element::u32;
}

/// Shape of an accepted array (at most 2 dimensions are ever required).
struct ArrayShape {
    const char* data;
    std::size_t dims[2];
    std::ptrdiff_t strides[2];
};
/// Accepts `o` when it is an ndarray of exactly `ndim` dimensions and the
/// element type; takes a new reference in `ref`.
bool accept_array(PyObject* o, Element element, int ndim, PyObject*& ref, ArrayShape& shape);

template <class T, int N>
ArrayView<T, N> make_view(const ArrayShape& s) {
    if constexpr (N == 1)
        return ArrayView<T, 1>(s.data, s.dims[0], s.strides[0]);
    else
        return ArrayView<T, 2>(s.data, s.dims[0], s.dims[1], s.strides[0], s.strides[1]);
}
} // namespace detail

/// The argument kinds. Each has a `holder` (the converted value, alive for the
/// call), a `convert` and the `view` handed to the routine call; a kind whose
/// parameters may be omitted names the type of its default (`default_type`).
/// Each says whether converting an argument may run Python code
/// (`may_run_python`): an `__index__`, `__float__` or `__bool__` of the
/// argument, the iteration of a sequence, a lookup on the argument's type, the
/// first import of NumPy, or a finalizer run by the garbage collector when the
/// conversion makes an object. Such code can change or free any object the
/// call has not taken a reference to (see kind::BorrowedTextList).
namespace kind {

struct Bool {
    using holder = bool;
    static constexpr bool may_run_python = true;
    using default_type = bool;
    static bool convert(PyObject* o, holder& h) { return detail::convert_bool(o, h); }
    static bool view(const holder& h) { return h; }
};

struct U64 {
    using holder = std::uint64_t;
    static constexpr bool may_run_python = true;
    using default_type = std::uint64_t;
    static bool convert(PyObject* o, holder& h) { return detail::convert_u64(o, h); }
    static std::uint64_t view(const holder& h) { return h; }
};

struct Float {
    using holder = double;
    static constexpr bool may_run_python = true;
    static bool convert(PyObject* o, holder& h) { return detail::convert_f64(o, h); }
    static double view(const holder& h) { return h; }
};

struct BoolTriple {
    using holder = std::array<bool, 3>;
    static constexpr bool may_run_python = true;
    static bool convert(PyObject* o, holder& h) { return detail::convert_bool_triple(o, h); }
    static std::array<bool, 3> view(const holder& h) { return h; }
};

struct IntList {
    using holder = std::vector<std::int64_t>;
    static constexpr bool may_run_python = true;
    static bool convert(PyObject* o, holder& h) { return detail::convert_i64_list(o, h); }
    static std::span<const std::int64_t> view(const holder& h) { return h; }
};

struct FloatList {
    using holder = std::vector<double>;
    static constexpr bool may_run_python = true;
    static bool convert(PyObject* o, holder& h) { return detail::convert_f64_list(o, h); }
    static std::span<const double> view(const holder& h) { return h; }
};

struct ByteList {
    using holder = std::vector<std::uint8_t>;
    static constexpr bool may_run_python = true;
    static bool convert(PyObject* o, holder& h) { return detail::convert_byte_list(o, h); }
    static std::span<const std::uint8_t> view(const holder& h) { return h; }
};

struct TextList {
    using holder = TextItems;
    static constexpr bool may_run_python = true;
    static bool convert(PyObject* o, holder& h) { return detail::convert_text_list(o, h); }
    static std::span<const std::string_view> view(const holder& h) { return h.views(); }
};

/// As TextList, for a parameter after which no conversion can run Python code
/// (the last one, or followed only by kinds whose `may_run_python` is false;
/// `entry` refuses any other declaration): the str items of an exact list or
/// tuple are then not referenced one by one. The caller's reference keeps the
/// container, and so its items, alive for the call, and no code can change it
/// before the routine is done with the texts: with the interpreter lock, no
/// other thread runs and no Python code runs on this one until the result is
/// built; without it, the list's critical section is held from its reading to
/// the end of the call, and nothing between the two detaches this thread (the
/// text of an item is taken without waiting for the str's own lock, see
/// convert_text_list). The texts are therefore the routine's to read, and no
/// longer valid once the wrapper builds Python objects, which may run Python
/// code (a finalizer) that changes the list. This saves two writes to every str
/// object of a long list, one pass over all of them, and the memory traffic of
/// both.
struct BorrowedTextList : TextList {
    /// The views outlive no reference of the call's own (see `entry`).
    static constexpr bool borrows_items = true;
    static bool convert(PyObject* o, holder& h) { return detail::convert_text_list(o, h, true); }
};

/// A NumPy array of element type T and exactly N dimensions, read in place.
template <class T, int N>
struct Array {
    using holder = HeldArray<ArrayView<T, N>>;
    static constexpr bool may_run_python = true;
    static bool convert(PyObject* o, holder& h) {
        detail::ArrayShape s;
        if (!detail::accept_array(o, detail::element_of<T>(), N, h.ref, s))
            return false;
        h.view = detail::make_view<T, N>(s);
        return true;
    }
    static ArrayView<T, N> view(const holder& h) { return h.view; }
};

/// None, or a NumPy array as for Array; absent by default.
template <class T, int N>
struct OptionalArray {
    using holder = HeldArray<std::optional<ArrayView<T, N>>>;
    static constexpr bool may_run_python = true;
    static bool convert(PyObject* o, holder& h) {
        if (o == Py_None)
            return true;
        detail::ArrayShape s;
        if (!detail::accept_array(o, detail::element_of<T>(), N, h.ref, s))
            return false;
        h.view = detail::make_view<T, N>(s);
        return true;
    }
    static std::optional<ArrayView<T, N>> view(const holder& h) { return h.view; }
    using default_type = NoneDefault; // absent
};

} // namespace kind

// ---------------------------------------------------------------------------
// Calling convention
// ---------------------------------------------------------------------------

namespace detail {
/// Binds positional and keyword arguments to slots (one per parameter), with
/// CPython's messages; returns false with TypeError set.
bool bind_arguments(const char* function, const char* const* names, std::size_t count, std::size_t required,
                    PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots) noexcept;

/// Re-raises a TypeError of the conversion of `parameter` with the argument
/// prefix; other exceptions stay as they are.
void prefix_conversion_error(const char* parameter) noexcept;

/// Translates the C++ exception being handled into a Python exception.
void raise_from_current_exception() noexcept;

/// Makes sure a failure leaves an exception set.
PyObject* finish(PyObject* result) noexcept;

/// The value a kind hands to the routine call.
template <class Kind>
using value_of = decltype(Kind::view(std::declval<const typename Kind::holder&>()));

template <class Decl>
struct routine_call;
template <class... Kinds>
struct routine_call<Function<Kinds...>> {
    /// The routine call of a function declared with these kinds: one value per
    /// parameter, each of its kind's value type, in order.
    using type = PyObject* (*)(value_of<Kinds>...);
    using type_noexcept = PyObject* (*)(value_of<Kinds>...) noexcept;
};

template <class Kind>
inline constexpr bool borrows_items = false;
template <class Kind>
    requires requires { Kind::borrows_items; }
inline constexpr bool borrows_items<Kind> = Kind::borrows_items;

template <class Decl>
struct borrow_rule;
template <class... Kinds>
struct borrow_rule<Function<Kinds...>> {
    /// True when no parameter that borrows the items of its argument is
    /// followed by one whose conversion may run Python code, which could free
    /// or change those items before the routine reads them.
    static constexpr bool holds() {
        constexpr bool borrows[] = {borrows_items<Kinds>..., false};
        constexpr bool runs_python[] = {Kinds::may_run_python..., false};
        bool later_runs_python = false;
        for (std::size_t k = sizeof...(Kinds); k-- > 0;) {
            if (borrows[k] && later_runs_python)
                return false;
            later_runs_python = later_runs_python || runs_python[k];
        }
        return true;
    }
};

/// Converts parameter I of the function declared by F from its slot; an empty
/// slot takes the declared default.
template <const auto& F, std::size_t I, class Holder>
bool convert_slot(PyObject* slot, Holder& holder) {
    using Kind = std::tuple_element_t<I, typename std::remove_cvref_t<decltype(F)>::kinds>;
    constexpr const auto& parameter = F.template parameter<I>();
    using Default = typename std::remove_cvref_t<decltype(parameter)>::default_type;
    if (slot == nullptr) {
        // Only a parameter with a default can be left empty by the binding;
        // an omitted optional array stays absent.
        if constexpr (!std::is_same_v<Default, NoDefault> && !std::is_same_v<Default, NoneDefault>)
            holder = parameter.default_value;
        return true;
    }
    if (Kind::convert(slot, holder))
        return true;
    prefix_conversion_error(parameter.name);
    return false;
}

template <const auto& F, auto Impl, std::size_t... I>
PyObject* convert_and_call(PyObject* const* slots, std::index_sequence<I...>) {
    using Kinds = typename std::remove_cvref_t<decltype(F)>::kinds;
    std::tuple<typename std::tuple_element_t<I, Kinds>::holder...> values;
    if (!(convert_slot<F, I>(slots[I], std::get<I>(values)) && ...))
        return nullptr;
    return Impl(std::tuple_element_t<I, Kinds>::view(std::get<I>(values))...);
}

/// The function CPython calls: binds the arguments by the declaration F,
/// converts them in parameter order and returns the routine call's result.
/// C++ exceptions never leave it: std::bad_alloc becomes MemoryError, anything
/// else the module's internal-error exception.
template <const auto& F, auto Impl>
PyObject* wrapper(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    using Decl = std::remove_cvref_t<decltype(F)>;
    static constexpr std::array<const char*, Decl::count> names = F.names();
    PyObject* slots[Decl::count > 0 ? Decl::count : 1] = {};
    PyObject* result = nullptr;
    try {
        constexpr std::size_t required = F.required();
        if (bind_arguments(F.name, names.data(), Decl::count, required, args, nargs, kwnames, slots))
            result = convert_and_call<F, Impl>(slots, std::make_index_sequence<Decl::count>{});
    } catch (...) {
        raise_from_current_exception();
    }
    return finish(result);
}
} // namespace detail

/// The registration of the function declared by F whose routine call is Impl.
/// Checks the declaration at compile time; every registered function comes
/// through here.
template <const auto& F, auto Impl>
consteval FunctionEntry entry() {
    using Decl = std::remove_cvref_t<decltype(F)>;
    static_assert(F.names_are_identifiers(), "the function and every parameter have a name of letters, digits and _");
    static_assert(F.names_are_distinct(), "parameter names are distinct");
    static_assert(F.defaults_follow_required(), "parameters with a default follow all required ones");
    static_assert(F.has_description(), "the docstring has a description after the signature");
    static_assert(detail::borrow_rule<Decl>::holds(),
                  "a parameter that borrows text items (kind::BorrowedTextList) is followed by no parameter "
                  "whose conversion may run Python code");
    static_assert(std::is_same_v<decltype(Impl), typename detail::routine_call<Decl>::type> ||
                      std::is_same_v<decltype(Impl), typename detail::routine_call<Decl>::type_noexcept>,
                  "the routine call takes one value per parameter, of its kind's value type, in order, "
                  "and returns PyObject*");
    return FunctionEntry(F.name, &detail::wrapper<F, Impl>, detail::docstring<F>.data());
}

// ---------------------------------------------------------------------------
// Results and failures
// ---------------------------------------------------------------------------

/// Raises ValueError with exactly `message`; returns null.
PyObject* raise_failure(std::string_view message) noexcept;

namespace detail {
PyObject* wrap_buffer(void* block, Element element, std::span<const Py_ssize_t> shape) noexcept;
}

/// A new C-ordered, writeable NumPy array that takes over `buffer` without a
/// copy (its base is an output buffer owner). Returns null with an exception
/// set on failure; the buffer is freed then.
template <class T>
PyObject* array(Buffer<T>&& buffer, std::initializer_list<Py_ssize_t> shape) noexcept {
    return detail::wrap_buffer(buffer.release(), detail::element_of<T>(), std::span(shape.begin(), shape.size()));
}

/// A new str from UTF-8 text.
PyObject* str(std::string_view utf8) noexcept;

/// A new str of a writer's text: copied without decoding when the writer
/// stored only ASCII bytes (the numbers of every writer are), decoded from
/// UTF-8 otherwise.
PyObject* text(const textrules::TextBuffer& text) noexcept;

/// A new list of str, one per item of `texts` (UTF-8); the items of one
/// stored text share one str object.
PyObject* str_list(const RepeatedTexts& texts) noexcept;

/// A new list of `count` items, item k the new reference `make(k)` (a
/// noexcept callable), made in order; a null item releases the others and
/// gives null.
template <class Make>
PyObject* list(std::size_t count, Make&& make) noexcept;

/// A new tuple of the given new references (stolen). If any is null the others
/// are released and null is returned.
PyObject* tuple(std::initializer_list<PyObject*> items) noexcept;

/// A new dict with the given keys, inserted in order, and values (new
/// references, stolen). If any value is null the others are released and null
/// is returned.
PyObject* dict(std::initializer_list<std::pair<const char*, PyObject*>> items) noexcept;

// Every builder above (and array) is safe to call with an exception pending:
// then it makes nothing, frees what it was handed and gives null. A result is
// therefore written as one expression, such as
//
//     frame::tuple({frame::array(std::move(a), {n}), frame::str_list(names)})
//
// in which a failed item leaves its exception for the ones after it, which
// run no Python code on top of it, and for the container, which releases the
// items that were made.

template <class Make>
PyObject* list(std::size_t count, Make&& make) noexcept {
    static_assert(noexcept(make(std::size_t{})), "items are made without C++ exceptions");
    PyObject* result = PyErr_Occurred() ? nullptr : PyList_New(static_cast<Py_ssize_t>(count));
    for (std::size_t k = 0; k < count && result != nullptr; ++k) {
        PyObject* item = make(k);
        if (item == nullptr)
            Py_CLEAR(result); // releases the items made so far
        else
            PyList_SET_ITEM(result, static_cast<Py_ssize_t>(k), item);
    }
    return result;
}

/// A new reference to None.
inline PyObject* none() noexcept { Py_RETURN_NONE; }

} // namespace velkor::frame
