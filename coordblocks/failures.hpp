// Building failure texts: only on the failing path, out of line.
#pragma once

#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/routine.hpp"

namespace velkor::coordblocks::detail {

/// Concatenates texts and unsigned numbers (written in plain decimal).
class MessageBuilder {
public:
    MessageBuilder& operator<<(std::string_view text) {
        text_.append(text);
        return *this;
    }
    MessageBuilder& operator<<(std::size_t number) {
        char buf[24];
        text_.append(buf, std::to_chars(buf, buf + sizeof(buf), number).ptr);
        return *this;
    }
    Failure done() { return Failure{std::move(text_)}; }

private:
    std::string text_;
};

/// Stops with an internal fault when a non-empty coordinate array has fewer
/// than three columns: the writers read columns 0, 1 and 2 of every row.
inline void expect_three_columns(std::size_t rows, std::size_t cols, const char* what) {
    if (rows > 0 && cols < 3) [[unlikely]]
        internal_fault(std::string(what) + " has fewer than 3 columns");
}

} // namespace velkor::coordblocks::detail
