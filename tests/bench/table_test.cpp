// The benchmark table: each figure's ratio, its goal and whether it is met,
// from the runs that the benchmark library reports.
#include "bench/table.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

namespace {

using BenchRun = benchmark::BenchmarkReporter::Run;

BenchRun MakeRun(const std::string &name, const std::string &counter, double value) {
    BenchRun run;
    run.run_name.function_name = name;
    run.counters[counter] = benchmark::Counter(value);
    return run;
}

// A reporter whose console lines go nowhere.
struct Results {
    std::ostringstream console;
    bench::TableReporter reporter;
    explicit Results(bool colour = false) : reporter(colour) {
        reporter.SetOutputStream(&console);
        reporter.SetErrorStream(&console);
    }
    void Report(const std::string &name, const std::string &counter, double value) {
        reporter.ReportRuns({MakeRun(name, counter, value)});
    }
    // The table line of label ("" when there is none), and the table's summary.
    std::string Line(const std::string &label, bench::TableSummary *summary = nullptr) {
        char *text = nullptr;
        size_t size = 0;
        FILE *out = open_memstream(&text, &size);
        const bench::TableSummary s = bench::PrintTable(out, reporter);
        fclose(out);
        const std::string table(text, size);
        free(text);
        if (summary)
            *summary = s;
        const auto at = table.find("| " + label + " |");
        return at == std::string::npos ? "" : table.substr(at, table.find('\n', at) - at);
    }
};

// The console lines carry ANSI colour codes only when asked to (the
// benchmark program asks only when standard error is a terminal).
TEST(BenchTable, ConsoleLinesAreColouredOnlyOnRequest) {
    for (const bool colour : {false, true}) {
        Results results(colour);
        results.Report("ingest", "rate", 950);
        const std::string lines = results.console.str();
        EXPECT_NE(lines.find("ingest"), std::string::npos) << lines;
        EXPECT_EQ(lines.find('\033') != std::string::npos, colour) << lines;
    }
}

struct GoalCase {
    const char *figure, *side, *counter, *label;
    double mine, limit;
    const char *expect; // the table line after its label
};

TEST(BenchTable, RatioAndGoalOfEachKind) {
    const GoalCase cases[] = {
        // ratio hidcard/limit, at least 0.95
        {"ingest", "hidcard", "rate", "Ingest, reports/s taken by a caller", 950, 1000,
         "| 950 | 1000 | 0.95 | >= 0.95 | yes |"},
        {"ingest", "hidcard", "rate", "Ingest, reports/s taken by a caller", 940, 1000,
         "| 940 | 1000 | 0.94 | >= 0.95 | NO |"},
        // at most 1.2 times the limit
        {"wakeup", "hidcard", "median_us", "Wake-up latency, median (us)", 30, 20,
         "| 30 | 20 | 1.50 | <= 1.2 | NO |"},
        {"wakeup", "hidcard", "median_us", "Wake-up latency, median (us)", 22.5, 20.5,
         "| 22.5 | 20.5 | 1.10 | <= 1.2 | yes |"},
        // the program's figures come from hidcardcmd
        {"lines_get", "hidcardcmd", "rate", "Getter lines/s (get_counter 2)", 400000, 500000,
         "| 400000 | 500000 | 0.80 | >= 0.8 | yes |"},
        // a bound on the value itself; the ratio is shown all the same
        {"idle", "hidcard", "switches", "Idle: wake-ups (voluntary switches) per report", 1.03,
         0.99, "| 1.03 | 0.99 | 1.04 | value <= 1.05 | yes |"},
        {"idle", "hidcard", "switches", "Idle: wake-ups (voluntary switches) per report", 2, 1,
         "| 2 | 1 | 2.00 | value <= 1.05 | NO |"},
        // no ratio at all for zero
        {"alloc", "hidcard", "allocs", "Heap allocations, queries and reports", 0, 0,
         "| 0 | 0 | - | 0 | yes |"},
        {"alloc", "hidcard", "allocs", "Heap allocations, queries and reports", 3, 0,
         "| 3 | 0 | - | 0 | NO |"},
    };
    for (const GoalCase &c : cases) {
        Results results;
        results.Report(std::string(c.figure) + "/" + c.side, c.counter, c.mine);
        results.Report(std::string(c.figure) + "/limit", c.counter, c.limit);
        EXPECT_EQ(results.Line(c.label), std::string("| ") + c.label + " " + c.expect);
    }
}

TEST(BenchTable, MedianOfRepetitionsAndFailedRuns) {
    Results results;
    for (double v : {10.0, 40.0, 20.0})
        results.Report("query/hidcard", "median_us", v);
    results.Report("query/limit", "median_us", 20);
    BenchRun failed = MakeRun("query/hidcard", "median_us", 1000);
    failed.error_occurred = true;
    failed.error_message = "a round trip failed";
    results.reporter.ReportRuns({failed});

    EXPECT_EQ(results.Line("Query round trip, median (us)"),
              "| Query round trip, median (us) | 20 | 20 | 1.00 | <= 1.3 | yes |");
    ASSERT_EQ(results.reporter.Errors().count("query/hidcard"), 1u);
    EXPECT_EQ(results.reporter.Errors().at("query/hidcard"), "a round trip failed");
}

// Repetitions as the benchmark program registers them: a failed first
// repetition ends that figure's runs with its message, the others still
// count, and the run goes on to the next benchmark.
TEST(BenchTable, AFailedFirstRepetitionLeavesTheOthersAndTheRun) {
    int calls = 0;
    bench::RegisterRepeated(
        "query/hidcard",
        [&](benchmark::State &state) {
            const int call = ++calls;
            for (auto _ : state) {
                if (call == 1) {
                    state.SkipWithError("a round trip failed");
                    break;
                }
                state.counters["median_us"] = 10.0 * call;
            }
        },
        3);
    bench::RegisterRepeated(
        "query/limit",
        [](benchmark::State &state) {
            for (auto _ : state)
                state.counters["median_us"] = 25;
        },
        1);
    Results results;
    benchmark::RunSpecifiedBenchmarks(&results.reporter, "^query/");
    benchmark::ClearRegisteredBenchmarks();

    EXPECT_EQ(calls, 3);
    EXPECT_EQ(results.Line("Query round trip, median (us)"),
              "| Query round trip, median (us) | 25 | 25 | 1.00 | <= 1.3 | yes |");
    ASSERT_EQ(results.reporter.Errors().count("query/hidcard"), 1u);
    EXPECT_EQ(results.reporter.Errors().at("query/hidcard"), "a round trip failed");
}

TEST(BenchTable, FigureWithoutOneSideIsNotMeasured) {
    Results results;
    results.Report("rss/limit", "kb", 3000);
    bench::TableSummary summary;
    EXPECT_EQ(
        results.Line("Peak RSS of an interactive session (KiB)", &summary),
        "| Peak RSS of an interactive session (KiB) | - | 3000 | - | <= 1.5 | not measured |");
    EXPECT_EQ(summary.missing, static_cast<int>(bench::Rows().size()));
    EXPECT_EQ(summary.missed, 0);
}

} // namespace
