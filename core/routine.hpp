// What a domain routine sees of the outside world: plain views over caller
// memory, owned output buffers, and the two ways a routine can end without a
// result (a failure text for the caller, an internal fault for us).
//
// This header must stay free of Python and NumPy: the domain libraries include
// it and are compiled without the Python include path.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace velkor {

// ---------------------------------------------------------------------------
// Internal faults
// ---------------------------------------------------------------------------

/// An unrecoverable condition inside native code (an index past the end of an
/// input, a broken internal expectation). Thrown by routines, caught at the
/// call boundary and raised as the module's internal-error exception.
class InternalFault : public std::exception {
public:
    InternalFault(std::string text, std::source_location where) : text_(std::move(text)), where_(where) {}
    const char* what() const noexcept override { return text_.c_str(); }
    const std::source_location& where() const noexcept { return where_; }

private:
    std::string text_;
    std::source_location where_;
};

/// Stops the current call with an internal fault. Kept out of line so that the
/// checks on hot paths compile to a compare and a cold call.
[[noreturn]] [[gnu::cold]] [[gnu::noinline]] inline void
internal_fault(std::string_view text, std::source_location where = std::source_location::current()) {
    throw InternalFault(std::string(text), where);
}

/// Checks an internal expectation; `text` names the broken condition.
inline void expect(bool condition, const char* text, std::source_location where = std::source_location::current()) {
    if (!condition) [[unlikely]]
        internal_fault(text, where);
}

// ---------------------------------------------------------------------------
// Outcome: a result or a failure text
// ---------------------------------------------------------------------------

/// A routine's failure, reported to the caller as ValueError with exactly this
/// text.
struct Failure {
    std::string message;
};

/// Either the routine's result or a failure text, in the manner of
/// `from_chars_result`: routines return, they never throw for a domain error.
template <class T>
class [[nodiscard]] Outcome {
public:
    Outcome(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Outcome(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}

    bool ok() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }
    T& value() & { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    const std::string& failure() const { return std::get<1>(state_).message; }

private:
    std::variant<T, Failure> state_;
};

// ---------------------------------------------------------------------------
// Views over caller arrays
// ---------------------------------------------------------------------------

namespace detail {
/// Reads a T at any address: input arrays need not be aligned.
template <class T>
inline T load(const char* p) noexcept {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}
} // namespace detail

template <class T, int NDim>
class ArrayView;

/// Read-only 1-D view: element k lives at data + k * stride bytes, whatever the
/// sign of the stride.
template <class T>
class ArrayView<T, 1> {
public:
    ArrayView() = default;
    ArrayView(const char* data, std::size_t size, std::ptrdiff_t stride) noexcept
        : data_(data), size_(size), stride_(stride) {}

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::ptrdiff_t stride() const noexcept { return stride_; }
    T operator[](std::size_t k) const noexcept {
        return detail::load<T>(data_ + static_cast<std::ptrdiff_t>(k) * stride_);
    }

private:
    const char* data_ = nullptr;
    std::size_t size_ = 0;
    std::ptrdiff_t stride_ = sizeof(T);
};

/// Read-only 2-D view: element (r, c) lives at data + r * row_stride +
/// c * col_stride bytes (NumPy byte strides, any sign).
template <class T>
class ArrayView<T, 2> {
public:
    ArrayView() = default;
    ArrayView(const char* data, std::size_t rows, std::size_t cols, std::ptrdiff_t row_stride,
              std::ptrdiff_t col_stride) noexcept
        : data_(data), rows_(rows), cols_(cols), row_stride_(row_stride), col_stride_(col_stride) {}

    std::size_t rows() const noexcept { return rows_; }
    std::size_t cols() const noexcept { return cols_; }
    std::ptrdiff_t row_stride() const noexcept { return row_stride_; }
    std::ptrdiff_t col_stride() const noexcept { return col_stride_; }
    const char* data() const noexcept { return data_; }

    /// Address of element (r, c); valid only for indices inside the shape.
    const char* address(std::size_t r, std::size_t c) const noexcept {
        return data_ + static_cast<std::ptrdiff_t>(r) * row_stride_ + static_cast<std::ptrdiff_t>(c) * col_stride_;
    }
    T operator()(std::size_t r, std::size_t c) const noexcept { return detail::load<T>(address(r, c)); }

private:
    const char* data_ = nullptr;
    std::size_t rows_ = 0;
    std::size_t cols_ = 0;
    std::ptrdiff_t row_stride_ = 0;
    std::ptrdiff_t col_stride_ = sizeof(T);
};

// ---------------------------------------------------------------------------
// Memory hints
// ---------------------------------------------------------------------------

/// Asks for the cache line at `p` ahead of its use: for reading, or, with
/// ForWrite, for an object about to be written (a reference count). A hint
/// only: `p` may be any address, and nothing happens where the compiler has
/// no such builtin. Loops over many separately allocated objects (the str of
/// a list of lines) use it a few objects ahead, since the hardware cannot
/// guess the next address.
template <bool ForWrite = false>
inline void prefetch(const void* p) noexcept {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(p, ForWrite ? 1 : 0, 3);
#else
    (void)p;
#endif
}

// ---------------------------------------------------------------------------
// Owned output buffers
// ---------------------------------------------------------------------------

namespace detail {
/// Allocates `bytes` (at least one) with malloc or calloc; large blocks are
/// advised to use transparent huge pages, which halves the page-fault cost of
/// first touch. Throws std::bad_alloc on failure.
void* allocate_block(std::size_t bytes, bool zeroed);

/// Resizes a block of allocate_block to `bytes` (at least one) like realloc:
/// null on failure, when the block stays as it was.
void* resize_block(void* block, std::size_t bytes) noexcept;

#if defined(VELKOR_FAIL_ALLOC)
/// Allocation-failure test builds only: counts one allocation of this module
/// and tells whether it is to fail (see core/fail_alloc.cpp).
bool allocation_refused() noexcept;
#else
constexpr bool allocation_refused() noexcept { return false; }
#endif
} // namespace detail

/// A block of `size` elements owned by one party at a time: the routine that
/// fills it, then the Python object that takes it over (`release`). Freed with
/// std::free. The element type must be trivially copyable.
template <class T>
class Buffer {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    Buffer() noexcept = default;
    /// Uninitialised storage for `size` elements.
    static Buffer uninitialized(std::size_t size) { return Buffer(size, false); }
    /// Zero-filled storage for `size` elements.
    static Buffer zeroed(std::size_t size) { return Buffer(size, true); }

    Buffer(Buffer&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    Buffer& operator=(Buffer&& other) noexcept {
        if (this != &other) {
            std::free(data_);
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() { std::free(data_); }

    T* data() noexcept { return data_; }
    const T* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    T& operator[](std::size_t k) noexcept { return data_[k]; }
    const T& operator[](std::size_t k) const noexcept { return data_[k]; }

    /// Keeps the first `size` elements (at most size()) and gives the rest of
    /// the block back to the allocator.
    void shrink(std::size_t size) noexcept {
        if (size >= size_)
            return;
        if (void* smaller = detail::resize_block(data_, (size > 0 ? size : 1) * sizeof(T)))
            data_ = static_cast<T*>(smaller);
        size_ = size;
    }

    /// Grows the block to `size` elements (at least size()), keeping the
    /// first size() of them; the new ones are uninitialised. The block may
    /// move. Throws std::bad_alloc on failure, leaving the block as it was.
    void grow(std::size_t size) {
        if (size <= size_)
            return;
        if (size > SIZE_MAX / sizeof(T))
            throw std::bad_alloc();
        void* larger = detail::resize_block(data_, size * sizeof(T));
        if (larger == nullptr)
            throw std::bad_alloc();
        data_ = static_cast<T*>(larger);
        size_ = size;
    }

    /// Gives up ownership; the caller frees the block with std::free.
    T* release() noexcept {
        size_ = 0;
        return std::exchange(data_, nullptr);
    }

private:
    Buffer(std::size_t size, bool zero) : size_(size) {
        if (size > SIZE_MAX / sizeof(T))
            throw std::bad_alloc();
        data_ = static_cast<T*>(detail::allocate_block(size * sizeof(T), zero));
    }

    T* data_ = nullptr;
    std::size_t size_ = 0;
};

// ---------------------------------------------------------------------------
// Texts that repeat
// ---------------------------------------------------------------------------

/// A list of texts in which the same few recur (the symbols of a block): each
/// item is the index of its text among the distinct texts, which are stored
/// once. The frame makes one str per distinct text and a list that repeats
/// them, so a long list costs one reference per item rather than one string.
/// Texts are matched while they are read, when they are in cache anyway.
class RepeatedTexts {
public:
    RepeatedTexts() { recent_.fill(kNoText); }

    void reserve(std::size_t items) { items_.reserve(items); }

    /// Appends `text` as the next item. A text equal to one met recently (a
    /// small direct-mapped table of them) refers to the stored one; any other
    /// is stored anew, so the same text may be stored more than once.
    void push_back(std::string_view text) {
        std::uint32_t h = 2166136261u; // FNV-1a: the texts are short
        for (char c : text)
            h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
        std::size_t& recent = recent_[(h ^ (h >> 16)) % kRecent];
        if (recent == kNoText || !same_text(distinct_[recent], text)) {
            recent = distinct_.size();
            distinct_.emplace_back(text);
        }
        items_.push_back(recent);
    }

    std::size_t size() const noexcept { return items_.size(); }
    /// Index of item k's text in distinct().
    std::size_t index(std::size_t k) const noexcept { return items_[k]; }
    const std::vector<std::string>& distinct() const noexcept { return distinct_; }
    /// The text of item k.
    std::string_view operator[](std::size_t k) const noexcept { return distinct_[items_[k]]; }

private:
    static constexpr std::size_t kRecent = 256;
    static constexpr std::size_t kNoText = SIZE_MAX;

    /// Equality without a library call for the usual one- or two-byte texts.
    static bool same_text(std::string_view a, std::string_view b) noexcept {
        if (a.size() != b.size())
            return false;
        for (std::size_t k = 0; k < a.size(); ++k)
            if (a[k] != b[k])
                return false;
        return true;
    }

    std::vector<std::string> distinct_;
    std::vector<std::size_t> items_;
    std::array<std::size_t, kRecent> recent_;
};

} // namespace velkor
