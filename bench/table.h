// The table of figures: hidcard's value beside the limit measured in the
// same run, their ratio and the goal for it.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bench {

enum class Goal {
    kAtLeast, // ratio hidcard/limit at least bound
    kAtMost,  // ratio at most bound
    kBelow,   // hidcard's value itself at most bound
    kZero,    // hidcard's value is 0
    kNone,    // shown for information
};

struct Row {
    const char *figure; // benchmark name before the slash
    const char *side;   // "hidcard", "events" (the event descriptor) or "hidcardcmd"
    const char *counter;
    const char *label;
    Goal goal;
    double bound;
};

// Every row of the table, in the order the benchmarks run.
const std::vector<Row> &Rows();
// The figures of Rows(), each once, in order.
std::vector<std::string> Figures();

// Keeps the counters of every run (the console output goes on as usual).
class TableReporter : public benchmark::ConsoleReporter {
  public:
    // colour: the console lines with ANSI colours (for a terminal only).
    explicit TableReporter(bool colour) : ConsoleReporter(colour ? OO_ColorTabular : OO_Tabular) {}
    void ReportRuns(const std::vector<Run> &runs) override;
    // The median over the runs of benchmark name of counter.
    std::optional<double> Median(const std::string &name, const std::string &counter) const;
    // Failed benchmarks and their messages.
    const std::map<std::string, std::string> &Errors() const { return errors_; }

  private:
    std::map<std::string, std::map<std::string, std::vector<double>>> values_;
    std::map<std::string, std::string> errors_;
};

// Registers body as repetitions benchmarks of one name, each run once: the
// table takes the median over them itself, and the benchmark library's own
// statistics over repetitions read the first repetition's results, which a
// failed first repetition does not have (the whole run crashed then).
void RegisterRepeated(const std::string &name, std::function<void(benchmark::State &)> body,
                      int repetitions);

struct TableSummary {
    int missing = 0; // rows with no hidcard value or no limit
    int missed = 0;  // goals not met
};

// Prints the table as Markdown.
TableSummary PrintTable(std::FILE *out, const TableReporter &results);

} // namespace bench
