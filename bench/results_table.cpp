/*
 * Renders measures as a Markdown table. Figures are medians scaled to the shown unit, while ratios
 * pair unscaled samples of the same round before a median is taken. Samples must follow the order
 * of `peers`, the first being the reference.
 */
#include "results_table.h"

#include <cstdio>

namespace worker::bench {
namespace {

std::string fixed(double value, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// The first peer's cost over `peer`'s, round by round. A round where the
// cost divided by is nothing (a peer with no page fault) gives no ratio.
std::vector<double> costRatios(const Row& row, std::size_t peer)
{
    const std::vector<double>& first = row.samples.front();
    const std::vector<double>& other = row.samples[peer];
    std::vector<double> ratios;
    for (std::size_t round = 0; round < first.size(); ++round) {
        // A rate is the inverse of a cost, so the sides swap: rates of 200 for the first peer and
        // 100 for the other give 100 / 200 = 0.5.
        const double cost = row.higherIsBetter ? other[round] : first[round];
        const double dividedBy = row.higherIsBetter ? first[round] : other[round];
        if (dividedBy != 0) {
            ratios.push_back(cost / dividedBy);
        }
    }
    return ratios;
}

} // namespace

void printTable(std::ostream& out, const std::vector<std::string>& peers, const std::vector<Row>& rows)
{
    out << "| measure |";
    for (const std::string& peer : peers) {
        out << ' ' << peer << " |";
    }
    for (std::size_t peer = 1; peer < peers.size(); ++peer) {
        out << ' ' << peers.front() << " ÷ " << peers[peer] << " |";
    }
    out << "\n|---|";
    // n medians and n - 1 ratios follow the measure: 3 peers give 5 columns.
    for (std::size_t column = 1; column < 2 * peers.size(); ++column) {
        out << "---:|";
    }
    out << '\n';
    for (const Row& row : rows) {
        out << "| " << row.measure << " |";
        for (const std::vector<double>& samples : row.samples) {
            out << ' ' << fixed(median(samples) * row.scale, row.decimals) << " |";
        }
        for (std::size_t peer = 1; peer < peers.size(); ++peer) {
            const std::vector<double> ratios = costRatios(row, peer);
            // median() throws on an empty vector, so a peer without ratios is caught first.
            out << ' ' << (ratios.empty() ? "–" : fixed(median(ratios), 2)) << " |";
        }
        out << '\n';
    }
}

} // namespace worker::bench
