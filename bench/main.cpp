// hidcard_bench: every figure of hidcard beside the machine's own limit,
// measured in one run, printed as a table on standard output (the benchmark
// library's own lines go to standard error).
//
//   hidcard_bench [--smoke] [--complete] [benchmark options]
//     --smoke     measure little: checks that every benchmark runs
//     --complete  fail when a figure has no value (a part not built)
#include "bench/figures.h"
#include "bench/table.h"

#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr char kUsage[] =
    "usage: hidcard_bench [--smoke] [--complete] [benchmark options]\n"
    "\n"
    "Measures every figure of hidcard beside the machine's own limit in one run\n"
    "and prints the table (Markdown) on standard output; the benchmark library's\n"
    "own lines go to standard error.\n"
    "\n"
    "  --smoke     measure little: checks that every benchmark runs\n"
    "  --complete  fail when a figure has no value (a part not built)\n"
    "  -h, --help  print this help and the benchmark library's options, and exit\n"
    "\n"
    "The benchmark library's options:\n";

std::string CpuModel() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line))
        if (line.rfind("model name", 0) == 0)
            return line.substr(line.find(':') + 2);
    return "unknown CPU";
}

} // namespace

int main(int argc, char **argv) {
    if (argc > 1 && strcmp(argv[1], "--serve") == 0)
        return bench::ServeDevice(argc, argv);
    signal(SIGPIPE, SIG_IGN); // a child that ends early must not end us

    bool complete = false;
    // The repetitions of all benchmarks run in a random order, so that a
    // stretch of load from elsewhere does not fall on one side of a figure.
    std::vector<char *> args = {argv[0],
                                const_cast<char *>("--benchmark_enable_random_interleaving=true")};
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            // The benchmark library prints its own options after these.
            fputs(kUsage, stdout);
            args.push_back(const_cast<char *>("--help"));
        } else if (strcmp(argv[i], "--smoke") == 0)
            bench::SetSmoke();
        else if (strcmp(argv[i], "--complete") == 0)
            complete = true;
        else
            args.push_back(argv[i]); // later flags win over the default above
    }
    argc = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&argc, args.data());
    if (benchmark::ReportUnrecognizedArguments(argc, args.data()))
        return 2;

    bench::AddLimits();
    bench::AddHidcard();
    bench::AddEvents();
    bench::RegisterAll(bench::Figures());
    // Colours only on a terminal: a log file gets the plain lines.
    bench::TableReporter reporter(isatty(STDERR_FILENO) == 1);
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    printf("\n%s, %u cores%s\n\n", CpuModel().c_str(), std::thread::hardware_concurrency(),
           bench::GetScale().smoke ? " (smoke run: the figures mean nothing)" : "");
    const bench::TableSummary summary = bench::PrintTable(stdout, reporter);
    for (const auto &[name, message] : reporter.Errors())
        printf("\nFAILED %s: %s\n", name.c_str(), message.c_str());
    printf("\n%d goals missed, %d figures not measured\n", summary.missed, summary.missing);
    if (!reporter.Errors().empty() || (complete && summary.missing > 0))
        return 1;
    return 0;
}
