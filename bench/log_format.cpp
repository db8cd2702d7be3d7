// Cost of escaping the text arguments of a log line: FormatLogMessage
// against plain vsnprintf into a std::string, on the agent's usual line shape,
// interleaved in one run; prints the median time ratio, and the cost of the
// rare line whose value must be escaped.
// Usage: bench_log_format [lines per round, default 200000]

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "log_format.h"

namespace {

// Mirrors an agent log line with five arguments, two of them text values; the equality check in
// main and all the timed lambdas pass arguments in this order.
const char* const kFormat =
    "CCmdExecuteManager::AddNewWork(add work is ok, work id: %u, append: %d, user: %s, timeout: %u, cmd: %s)";
const char* const kUser = "root";
// Holds no character that needs escaping, so FormatLogMessage and Plain are expected to give
// identical text for it, as main checks before timing.
const char* const kCmd = "/usr/local/bin/collect --since 2024-01-01 --out /data/reports/daily.csv";
// The rare line whose value must be escaped.
const char* const kCmdWithLineFeed = "/usr/local/bin/collect --since 2024-01-01\n--out /data/reports/daily.csv";

std::string Plain(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    char small[512];
    const int len = vsnprintf(small, sizeof(small), format, args);
    va_end(args);
    return std::string(small, static_cast<size_t>(std::max(len, 0)));
}

// Same variadic signature as Plain, so both fit the same lambdas; the va_list is ended only after
// FormatLogMessage has returned.
std::string Escaped(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = tovr_lib::FormatLogMessage(format, args);
    va_end(args);
    return text;
}

// Calls format once per line with the line index as its first argument; bytes sums the output
// sizes so the results are used and the loop cannot be dropped.
template <class Format>
double Seconds(long lines, Format format, size_t& bytes)
{
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < lines; ++i) {
        bytes += format(static_cast<unsigned>(i)).size();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv)
{
    const long lines = argc > 1 ? atol(argv[1]) : 200000;
    if (lines <= 0) {
        fprintf(stderr, "usage: %s [lines per round]\n", argv[0]);
        return 2;
    }
    if (Plain(kFormat, 1u, 2, kUser, 60u, kCmd) != Escaped(kFormat, 1u, 2, kUser, 60u, kCmd)) {
        fprintf(stderr, "the two formats differ\n");
        return 1;
    }
    std::vector<double> ratios;
    double plainBest = 1e9, escapedBest = 1e9;
    size_t bytes = 0;
    // Nine rounds alternate the two formatters so both see the same conditions; after sorting,
    // index 4 of the nine ratios is the median printed.
    for (int round = 0; round < 9; ++round) {
        const double plain = Seconds(
            lines, [](unsigned n) { return Plain(kFormat, n, 100, kUser, 60u, kCmd); }, bytes);
        const double escaped = Seconds(
            lines, [](unsigned n) { return Escaped(kFormat, n, 100, kUser, 60u, kCmd); }, bytes);
        ratios.push_back(escaped / plain);
        plainBest = std::min(plainBest, plain);
        escapedBest = std::min(escapedBest, escaped);
    }
    // Timed once, outside the rounds, since it only shows the cost of the escaping path.
    const double withLineFeed = Seconds(
        lines, [](unsigned n) { return Escaped(kFormat, n, 100, kUser, 60u, kCmdWithLineFeed); }, bytes);
    std::sort(ratios.begin(), ratios.end());
    printf("log line formatting, %ld lines a round (%zu bytes in all)\n", lines, bytes);
    printf("  vsnprintf:        %7.0f ns a line (best round)\n", plainBest / static_cast<double>(lines) * 1e9);
    printf("  FormatLogMessage: %7.0f ns a line (best round)\n", escapedBest / static_cast<double>(lines) * 1e9);
    printf("  median ratio escaped/plain: %.2f\n", ratios[ratios.size() / 2]);
    printf("  a value holding a line feed (escaped): %.0f ns a line\n",
           withLineFeed / static_cast<double>(lines) * 1e9);
    return 0;
}
