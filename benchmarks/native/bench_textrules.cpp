// Times the text rules against the bare standard conversions they wrap:
// parse_float_token against std::from_chars, write_fixed against std::to_chars
// into a stack buffer. Built and run by benchmarks/bench_text.py; prints one
// JSON object of nanoseconds per value.
#include "textrules/textrules.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
double best_ns_per_value(std::size_t values, int repeats, F&& body) {
    double best = 1e300;
    for (int r = 0; r < repeats; ++r) {
        auto t0 = Clock::now();
        body();
        auto t1 = Clock::now();
        best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / double(values));
    }
    return best;
}

volatile double sink_double;
volatile std::size_t sink_size;

} // namespace

int main() {
    constexpr std::size_t kValues = 300000;
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> coordinate(-20.0, 20.0);
    std::vector<double> values(kValues);
    for (double& v : values)
        v = coordinate(rng);

    struct Field {
        const char* name;
        unsigned width, precision;
    };
    const Field fields[] = {{"poscar_19_16", 19, 16}, {"xdatcar_11_8", 11, 8}, {"xyz_22_15", 22, 15}};

    std::printf("{");
    bool first = true;
    for (const Field& f : fields) {
        // Formatting: the bare conversion, then the field writer.
        double to_chars_ns = best_ns_per_value(kValues, 7, [&] {
            char buf[400];
            std::size_t total = 0;
            for (double v : values)
                total += std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed, int(f.precision)).ptr - buf;
            sink_size = total;
        });
        std::string out;
        double write_ns = best_ns_per_value(kValues, 7, [&] {
            out.clear();
            out.reserve(kValues * (f.width + 2));
            for (double v : values) {
                out.push_back(' ');
                velkor::textrules::write_fixed(out, v, f.width, f.precision);
            }
            sink_size = out.size();
        });
        // Parsing: tokens with this many decimals.
        std::vector<std::string> texts;
        texts.reserve(kValues);
        for (double v : values) {
            char buf[400];
            auto end = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed, int(f.precision)).ptr;
            texts.emplace_back(buf, end);
        }
        double from_chars_ns = best_ns_per_value(kValues, 7, [&] {
            double total = 0;
            for (const std::string& t : texts) {
                double v = 0;
                std::from_chars(t.data(), t.data() + t.size(), v);
                total += v;
            }
            sink_double = total;
        });
        double parse_ns = best_ns_per_value(kValues, 7, [&] {
            double total = 0;
            for (const std::string& t : texts) {
                double v = 0;
                (void)velkor::textrules::parse_float_token(t, v);
                total += v;
            }
            sink_double = total;
        });
        std::printf("%s\"%s\": {\"to_chars\": %.2f, \"write_fixed\": %.2f, \"from_chars\": %.2f, "
                    "\"parse_float_token\": %.2f}",
                    first ? "" : ", ", f.name, to_chars_ns, write_ns, from_chars_ns, parse_ns);
        first = false;
    }
    std::printf("}\n");
}
