// The declaration of one Python function: its name, its parameters (name,
// argument kind, default) and its description. Everything else about the
// function is derived from it at compile time: the parameter table the binder
// matches keywords against, the number of required parameters, the defaults
// an omitted argument takes, and the docstring, whose first line is the text
// signature "name(a, b, c=False)". A function's facts are written once and
// cannot disagree with one another. The typed stubs (src/velkor/*.pyi) are
// generated from the declarations as well, by tools/stubs.py: the parameter
// types from the kinds, the result type from `returns`.
//
// Plain C++: the argument kinds (frame.hpp) only lend their default type.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace velkor::frame {

/// The default of an optional array parameter: None.
struct NoneDefault {};
inline constexpr NoneDefault none_default{};

namespace detail {

/// Stands for the default of a kind that has none.
struct NoDefault {};

template <class Kind>
struct default_type_of {
    using type = NoDefault;
};
template <class Kind>
    requires requires { typename Kind::default_type; }
struct default_type_of<Kind> {
    using type = typename Kind::default_type;
};

template <class>
inline constexpr bool never = false;

// Reached only in constant evaluation, where calling a function that is not
// constexpr stops the compilation: the name says what was wrong.
inline void default_of_unsigned_parameter_is_negative() {}

/// Writes text either into a buffer or nowhere, counting its length: the
/// docstring is written twice, once to learn its size and once into it.
class TextSink {
public:
    constexpr explicit TextSink(char* out = nullptr) : out_(out) {}
    constexpr void put(char c) {
        if (out_ != nullptr)
            out_[size_] = c;
        ++size_;
    }
    constexpr void put(std::string_view text) {
        for (char c : text)
            put(c);
    }
    constexpr std::size_t size() const { return size_; }

private:
    char* out_;
    std::size_t size_ = 0;
};

constexpr void write_default(TextSink& out, bool value) { out.put(value ? "True" : "False"); }
constexpr void write_default(TextSink& out, NoneDefault) { out.put("None"); }
constexpr void write_default(TextSink& out, std::uint64_t value) {
    char digits[20] = {};
    std::size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0)
        out.put(digits[--n]);
}

/// True when `text` can name a Python parameter or function: ASCII letters,
/// digits and underscores, not starting with a digit.
constexpr bool is_identifier(const char* text) {
    if (text == nullptr || *text == '\0' || (*text >= '0' && *text <= '9'))
        return false;
    for (const char* p = text; *p != '\0'; ++p) {
        const char c = *p;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    }
    return true;
}

} // namespace detail

/// One parameter: its name, its argument kind and, when it may be omitted, the
/// default it then takes. Only kinds with a `default_type` can have a default:
/// bool for booleans, an unsigned integer, None for optional arrays.
template <class Kind>
struct Parameter {
    using kind = Kind;
    using default_type = typename detail::default_type_of<Kind>::type;

    /// A required parameter.
    consteval Parameter(const char* name) : name(name) {}

    /// A parameter that may be omitted, in which case it takes `value`.
    template <class Value>
    consteval Parameter(const char* name, Value value)
        : name(name), has_default(true), default_value(checked_default(value)) {}

    // Constant once made: a declaration cannot be changed after its checks.
    const char* const name;
    const bool has_default = false;
    const default_type default_value{};

private:
    template <class Value>
    static consteval default_type checked_default(Value value) {
        if constexpr (std::is_same_v<default_type, detail::NoDefault>) {
            static_assert(detail::never<Value>, "this argument kind cannot have a default");
            return {};
        } else if constexpr (std::is_same_v<default_type, std::uint64_t>) {
            static_assert(std::is_integral_v<Value> && !std::is_same_v<Value, bool>,
                          "an unsigned integer parameter defaults to an integer");
            if constexpr (std::is_signed_v<Value>) {
                if (value < 0)
                    detail::default_of_unsigned_parameter_is_negative();
            }
            return static_cast<std::uint64_t>(value);
        } else {
            static_assert(std::is_same_v<Value, default_type>, "the default has the exact type of its kind's default");
            return value;
        }
    }
};

/// The parameters of one function, in order.
template <class... Kinds>
struct Parameters {
    consteval Parameters(Parameter<Kinds>... items) : items(items...) {}
    std::tuple<Parameter<Kinds>...> items;
};
template <class... Kinds>
Parameters(Parameter<Kinds>...) -> Parameters<Kinds...>;

/// The declaration of one Python function (see the top of this file).
template <class... Kinds>
struct Function {
    static constexpr std::size_t count = sizeof...(Kinds);
    using kinds = std::tuple<Kinds...>;

    consteval Function(const char* name, Parameters<Kinds...> parameters, const char* description,
                       const char* returns = "")
        : name(name), parameters(parameters.items), description(description), returns(returns) {}

    template <std::size_t I>
    constexpr const auto& parameter() const {
        return std::get<I>(parameters);
    }

    /// The parameter names in order, as the binder matches them.
    constexpr std::array<const char*, count> names() const {
        return std::apply([](const auto&... p) { return std::array<const char*, count>{p.name...}; }, parameters);
    }

    /// Which parameters have a default, in order.
    constexpr std::array<bool, count> defaulted() const {
        return std::apply([](const auto&... p) { return std::array<bool, count>{p.has_default...}; }, parameters);
    }

    /// How many parameters lead without a default.
    constexpr std::size_t required() const {
        const auto with_default = defaulted();
        std::size_t n = 0;
        while (n < count && !with_default[n])
            ++n;
        return n;
    }

    // -- checks made on every declaration that is registered ----------------

    constexpr bool names_are_identifiers() const {
        bool ok = detail::is_identifier(name);
        std::apply([&](const auto&... p) { ((ok = ok && detail::is_identifier(p.name)), ...); }, parameters);
        return ok;
    }
    constexpr bool names_are_distinct() const {
        const auto all = names();
        for (std::size_t a = 0; a < count; ++a)
            for (std::size_t b = a + 1; b < count; ++b)
                if (std::string_view(all[a]) == std::string_view(all[b]))
                    return false;
        return true;
    }
    constexpr bool defaults_follow_required() const {
        const auto with_default = defaulted();
        for (std::size_t k = required(); k < count; ++k)
            if (!with_default[k])
                return false;
        return true;
    }
    constexpr bool has_description() const { return description != nullptr && *description != '\0'; }

    // -- docstring -------------------------------------------------------------

    /// Writes "name(a, b, c=default)", "--", an empty line and the description:
    /// the docstring form from which CPython reads the text signature.
    constexpr void write_docstring(detail::TextSink& out) const {
        out.put(name);
        out.put('(');
        std::apply(
            [&](const auto&... p) {
                std::size_t k = 0;
                ((out.put(k++ == 0 ? "" : ", "), out.put(p.name), write_default_of(out, p)), ...);
            },
            parameters);
        out.put(")\n--\n\n");
        out.put(description);
    }

    const char* const name;
    const std::tuple<Parameter<Kinds>...> parameters;
    const char* const description;
    /// The type of the result as the typed stubs write it (tools/stubs.py
    /// reads it from here); empty for a function whose stub is written by
    /// hand, such as a set of overloads.
    const char* const returns;

private:
    template <class P>
    static constexpr void write_default_of(detail::TextSink& out, const P& p) {
        if constexpr (!std::is_same_v<typename P::default_type, detail::NoDefault>) {
            if (p.has_default) {
                out.put('=');
                detail::write_default(out, p.default_value);
            }
        }
    }
};
template <class... Kinds>
Function(const char*, Parameters<Kinds...>, const char*) -> Function<Kinds...>;
template <class... Kinds>
Function(const char*, Parameters<Kinds...>, const char*, const char*) -> Function<Kinds...>;

namespace detail {

template <const auto& F>
constexpr std::size_t docstring_size() {
    TextSink counter;
    F.write_docstring(counter);
    return counter.size() + 1;
}

template <const auto& F>
constexpr std::array<char, docstring_size<F>()> make_docstring() {
    std::array<char, docstring_size<F>()> text{};
    TextSink sink(text.data());
    F.write_docstring(sink);
    return text;
}

/// The docstring of the function declared by `F`, NUL-terminated.
template <const auto& F>
inline constexpr auto docstring = make_docstring<F>();

} // namespace detail

} // namespace velkor::frame
