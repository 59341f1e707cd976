#pragma once

#include "samples.h"

#include <ostream>
#include <string>
#include <vector>

namespace worker::bench {

// One line of the table: a measure's samples and how to show them.
struct Row {
    std::string measure; // with its unit
    Samples samples;     // as measured, in base units
    double scale;        // from the base unit to the unit shown
    int decimals;
    bool higherIsBetter; // a rate rather than a cost
};

// A Markdown table: the median of each peer's samples, then for each peer
// after the first, the median over the rounds of the first peer's cost
// divided by that peer's (time per operation, time, memory, instructions),
// so that below 1 the first peer is ahead. Rounds in which that peer's cost
// is nothing give no ratio, and "–" stands for none.
void printTable(std::ostream& out, const std::vector<std::string>& peers, const std::vector<Row>& rows);

} // namespace worker::bench
