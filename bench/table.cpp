/*
 * Turns the counters of finished benchmark runs into a Markdown table that judges hidcard against
 * its limits. The reporter gathers values by benchmark name and counter while the benchmarks run,
 * and the table printer then walks the fixed rows and asks it for medians. The two meet only
 * through strings: a row finds its values under "figure/side" and its limit under "figure/limit",
 * both with the row's counter. A benchmark registered under another name therefore shows up as not
 * measured. The table has to be printed after the runs, since it reads whatever has been gathered
 * by then.
 */
#include "bench/table.h"

#include <algorithm>
#include <cmath>

namespace bench {

// Built on the first call and kept until the program ends, so callers may hold the reference.
const std::vector<Row> &Rows() {
    static const std::vector<Row> rows = {
        {"ingest", "hidcard", "rate", "Ingest, reports/s taken by a caller", Goal::kAtLeast, 0.95},
        {"ingest", "events", "rate", "Ingest, epoll loop and hidcard_recv_event(..., 0), reports/s",
         Goal::kAtLeast, 0.85},
        {"wakeup", "hidcard", "median_us", "Wake-up latency, median (us)", Goal::kAtMost, 1.2},
        {"wakeup", "events", "median_us", "Wake-up latency, report to epoll and event, median (us)",
         Goal::kAtMost, 1.2},
        {"wakeup", "hidcard", "p99_us", "Wake-up latency, 99th percentile (us)", Goal::kNone, 0},
        {"query", "hidcard", "median_us", "Query round trip, median (us)", Goal::kAtMost, 1.3},
        {"query", "hidcard", "cpu_us", "Query: CPU per query against a bare ping (us)",
         Goal::kAtMost, 1.5},
        {"lines_get", "hidcardcmd", "rate", "Getter lines/s (get_counter 2)", Goal::kAtLeast, 0.8},
        {"lines_set", "hidcardcmd", "rate", "Setter lines/s (set_digital_out 3 1)", Goal::kAtLeast,
         0.7},
        {"oneshot", "hidcardcmd", "ms", "One-shot -c \"get_max_report_interval\" (ms)",
         Goal::kAtMost, 2},
        {"idle", "hidcard", "cpu_us", "Idle, 4 cards at 1 kHz: CPU per report (us)", Goal::kAtMost,
         1.3},
        // One wake-up a report, the caller's own read, and 5% for the reader
        // thread's look once a lease (40 ms) and the measuring thread's sleeps.
        {"idle", "hidcard", "switches", "Idle: wake-ups (voluntary switches) per report",
         Goal::kBelow, 1.05},
        {"alloc", "hidcard", "allocs", "Heap allocations, queries and reports", Goal::kZero, 0},
        {"alloc", "events", "allocs", "Heap allocations, queries and events", Goal::kZero, 0},
        {"rss", "hidcardcmd", "kb", "Peak RSS of an interactive session (KiB)", Goal::kAtMost, 1.5},
    };
    return rows;
}

// A linear search keeps the order of first appearance, which a set would lose: the three "wakeup"
// rows give one entry, after "ingest".
std::vector<std::string> Figures() {
    std::vector<std::string> figures;
    for (const Row &row : Rows())
        if (std::find(figures.begin(), figures.end(), row.figure) == figures.end())
            figures.push_back(row.figure);
    return figures;
}

void TableReporter::ReportRuns(const std::vector<Run> &runs) {
    for (const Run &run : runs) {
        // Aggregates such as a mean or a deviation would otherwise be counted as further samples.
        if (run.run_type != Run::RT_Iteration)
            continue;
        // The name as registered, without suffixes such as the iteration count, so that it matches
        // the keys the table builds.
        const std::string &name = run.run_name.function_name;
        // A failed run adds no values, but successful runs of the same name still count. A later
        // failure replaces the earlier message.
        if (run.error_occurred) {
            errors_[name] = run.error_message;
            continue;
        }
        for (const auto &[counter, value] : run.counters)
            values_[name][counter].push_back(value.value);
    }
    ConsoleReporter::ReportRuns(runs);
}

void RegisterRepeated(const std::string &name, std::function<void(benchmark::State &)> body,
                      int repetitions) {
    // Equal names make the runs append to one list of values, so 5 repetitions give a median over
    // up to 5 samples.
    for (int i = 0; i < repetitions; ++i)
        benchmark::RegisterBenchmark(name.c_str(), body)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
}

std::optional<double> TableReporter::Median(const std::string &name,
                                            const std::string &counter) const {
    auto bench = values_.find(name);
    if (bench == values_.end())
        return std::nullopt;
    auto found = bench->second.find(counter);
    if (found == bench->second.end() || found->second.empty())
        return std::nullopt;
    // Sorted as a copy, because the method is const and the stored values keep their run order.
    std::vector<double> v = found->second;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    // The check for an empty list above keeps n / 2 - 1 in range. Sorted 1, 2, 4, 9 gives (2 + 4)
    // / 2 = 3.
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

namespace {

std::string Number(std::optional<double> v) {
    if (!v)
        return "-";
    char buf[32];
    // Large and whole values lose their decimals, others keep four significant digits: 1234.6
    // gives "1235", 12.3456 gives "12.35".
    if (std::fabs(*v) >= 100 || *v == std::floor(*v))
        snprintf(buf, sizeof buf, "%.0f", *v);
    else
        snprintf(buf, sizeof buf, "%.4g", *v);
    return buf;
}

std::string GoalText(const Row &row) {
    char buf[32];
    switch (row.goal) {
    case Goal::kAtLeast:
        snprintf(buf, sizeof buf, ">= %g", row.bound);
        return buf;
    case Goal::kAtMost:
        snprintf(buf, sizeof buf, "<= %g", row.bound);
        return buf;
    // The word "value" tells the reader that this bound applies to hidcard's own figure and not to
    // the ratio.
    case Goal::kBelow:
        snprintf(buf, sizeof buf, "value <= %g", row.bound);
        return buf;
    case Goal::kZero:
        return "0";
    case Goal::kNone:
        break;
    }
    return "";
}

} // namespace

TableSummary PrintTable(std::FILE *out, const TableReporter &results) {
    TableSummary summary;
    fprintf(out, "| Figure | hidcard | limit | ratio | goal | met |\n");
    fprintf(out, "|---|---:|---:|---:|---|---|\n");
    for (const Row &row : Rows()) {
        const std::string figure = row.figure;
        const auto mine = results.Median(figure + "/" + row.side, row.counter);
        const auto limit = results.Median(figure + "/limit", row.counter);
        std::optional<double> ratio;
        // With a limit of 0 the ratio stays empty, which fails the two ratio goals below but
        // leaves the others unaffected.
        if (mine && limit && *limit != 0)
            ratio = *mine / *limit;
        std::string met;
        // Both sides are required even for goals that look at hidcard's value alone. Such a row
        // counts as missing, never as missed.
        if (!mine || !limit) {
            met = "not measured";
            ++summary.missing;
        } else {
            bool ok = true;
            switch (row.goal) {
            case Goal::kAtLeast:
                // The unrounded ratio is compared: with a bound of 1.2 at most, 1.204 is printed
                // as "1.20" and still gets "NO".
                ok = ratio && *ratio >= row.bound;
                break;
            case Goal::kAtMost:
                ok = ratio && *ratio <= row.bound;
                break;
            case Goal::kBelow:
                ok = *mine <= row.bound;
                break;
            case Goal::kZero:
                ok = *mine == 0;
                break;
            case Goal::kNone:
                break;
            }
            met = row.goal == Goal::kNone ? "" : ok ? "yes" : "NO";
            // Adds 1 for an unmet goal; a row without a goal keeps ok true and adds nothing.
            summary.missed += !ok;
        }
        char ratioText[32] = "-";
        if (ratio && row.goal != Goal::kZero)
            snprintf(ratioText, sizeof ratioText, "%.2f", *ratio);
        fprintf(out, "| %s | %s | %s | %s | %s | %s |\n", row.label, Number(mine).c_str(),
                Number(limit).c_str(), ratioText, GoalText(row).c_str(), met.c_str());
    }
    return summary;
}

} // namespace bench
