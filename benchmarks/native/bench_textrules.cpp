// The cost of the bare standard conversions next to the text rules that wrap
// them, on the values of a benchmark: std::to_chars(fixed, P) into a stack
// buffer against write_fixed<P>, and std::from_chars against next_float on the
// same texts. Built and run by benchmarks/native_baseline.py.
//
// Usage: bench_textrules VALUES.bin PRECISION [cpu|wall]
// VALUES.bin holds native-endian float64 values. Prints one JSON object of
// nanoseconds per value, each the median of several passes.
//
// Usage: bench_textrules tokens LINES.txt LAYOUT [cpu|wall]
// The reading yardstick for the very lines a reader is given: LINES.txt holds
// them one after another, each ended by LF; LAYOUT has one letter per token
// of a line, "f" for a real, "i" for an integer, any other letter for a
// token that is not converted. The tokens are found beforehand, and the
// timed loop is std::from_chars alone (double or int64) on each, in line
// order, out of one block of text. Prints {"from_chars": ns per converted
// token}.
#include "textrules/fixed_any_precision.hpp"
#include "textrules/textrules.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace {

bool use_cpu_clock = true;

double now() {
    if (use_cpu_clock) {
        timespec ts;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

/// Median over passes of the time per value of body(), in nanoseconds.
template <class F>
double median_ns_per_value(std::size_t values, F&& body) {
    std::vector<double> times;
    for (int pass = 0; pass < 9; ++pass) {
        const double t0 = now();
        body();
        times.push_back((now() - t0) / double(values) * 1e9);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

volatile double sink_double;
volatile std::size_t sink_size;

} // namespace

/// The "tokens" mode (see the top of the file).
int time_tokens(const char* path, std::string_view layout) {
    std::string text;
    if (std::FILE* f = std::fopen(path, "rb")) {
        char buf[1 << 16];
        std::size_t got;
        while ((got = std::fread(buf, 1, sizeof buf, f)) > 0)
            text.append(buf, got);
        std::fclose(f);
    }
    struct Token {
        const char* begin;
        const char* end;
        bool integer;
    };
    std::vector<Token> tokens;
    std::size_t line_begin = 0;
    while (line_begin < text.size()) {
        std::size_t line_end = text.find('\n', line_begin);
        if (line_end == std::string::npos)
            line_end = text.size();
        const std::string_view line(text.data() + line_begin, line_end - line_begin);
        std::size_t cursor = 0;
        for (char code : layout) {
            const auto token = velkor::textrules::next_token(line, cursor);
            if (!token)
                return 2;
            if (code == 'f' || code == 'i')
                tokens.push_back({token->data(), token->data() + token->size(), code == 'i'});
        }
        line_begin = line_end + 1;
    }
    if (tokens.empty())
        return 2;
    std::vector<double> reals(tokens.size());
    std::vector<std::int64_t> integers(tokens.size());
    auto convert_all = [&] {
        double* r = reals.data();
        std::int64_t* k = integers.data();
        for (const Token& t : tokens) {
            if (t.integer)
                std::from_chars(t.begin, t.end, *k++);
            else
                std::from_chars(t.begin, t.end, *r++);
        }
        sink_double = reals[0];
    };
    // A pass repeats the block until it lasts 5 ms, so that small blocks are
    // timed warm and the clock's own cost does not count (as the Python side
    // times the readers).
    std::size_t repeats = 1;
    for (;;) {
        const double t0 = now();
        for (std::size_t r = 0; r < repeats; ++r)
            convert_all();
        if (now() - t0 >= 0.005 || repeats >= (std::size_t{1} << 20))
            break;
        repeats *= 4;
    }
    const double from_chars_ns = median_ns_per_value(tokens.size() * repeats, [&] {
        for (std::size_t r = 0; r < repeats; ++r)
            convert_all();
    });
    std::printf("{\"from_chars\": %.3f}\n", from_chars_ns);
    return 0;
}

int main(int argc, char** argv) {
    if (argc >= 4 && std::strcmp(argv[1], "tokens") == 0) {
        use_cpu_clock = argc < 5 || std::strcmp(argv[4], "wall") != 0;
        return time_tokens(argv[2], argv[3]);
    }
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_textrules VALUES.bin PRECISION [cpu|wall]\n");
        return 2;
    }
    const unsigned precision = static_cast<unsigned>(std::atoi(argv[2]));
    use_cpu_clock = argc < 4 || std::strcmp(argv[3], "wall") != 0;
    std::vector<double> values;
    if (std::FILE* f = std::fopen(argv[1], "rb")) {
        double v;
        while (std::fread(&v, sizeof v, 1, f) == 1)
            values.push_back(v);
        std::fclose(f);
    }
    if (values.empty())
        return 2;
    const std::size_t n = values.size();
    const unsigned width = precision + 3;

    const double to_chars_ns = median_ns_per_value(n, [&] {
        char buf[400];
        std::size_t total = 0;
        for (double v : values)
            total += static_cast<std::size_t>(
                std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, int(precision)).ptr - buf);
        sink_size = total;
    });
    std::vector<char> out(n * velkor::textrules::fixed_field_room(width, precision));
    const double write_ns = median_ns_per_value(n, [&] {
        char* p = out.data();
        for (double v : values)
            p = velkor::textrules::write_fixed(p, v, width, precision);
        sink_size = static_cast<std::size_t>(p - out.data());
    });

    // The same values as text, one per line, for the readers.
    std::vector<std::string> lines;
    lines.reserve(n);
    for (double v : values) {
        char buf[400];
        auto end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, int(precision)).ptr;
        lines.emplace_back(buf, end);
    }
    const double from_chars_ns = median_ns_per_value(n, [&] {
        double total = 0;
        for (const std::string& t : lines) {
            double v = 0;
            std::from_chars(t.data(), t.data() + t.size(), v);
            total += v;
        }
        sink_double = total;
    });
    const double next_float_ns = median_ns_per_value(n, [&] {
        double total = 0;
        for (const std::string& t : lines) {
            std::size_t cursor = 0;
            double v = 0;
            std::string_view token;
            (void)velkor::textrules::next_float(t, cursor, v, token);
            total += v;
        }
        sink_double = total;
    });
    std::printf("{\"to_chars\": %.3f, \"write_fixed\": %.3f, \"from_chars\": %.3f, \"next_float\": %.3f}\n",
                to_chars_ns, write_ns, from_chars_ns, next_float_ns);
}
