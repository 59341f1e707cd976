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

// The first peer's cost over `peer`'s, round by round.
std::vector<double> costRatios(const Row& row, std::size_t peer)
{
    const std::vector<double>& first = row.samples.front();
    const std::vector<double>& other = row.samples[peer];
    std::vector<double> ratios;
    for (std::size_t round = 0; round < first.size(); ++round) {
        ratios.push_back(row.higherIsBetter ? other[round] / first[round] : first[round] / other[round]);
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
            out << ' ' << fixed(median(costRatios(row, peer)), 2) << " |";
        }
        out << '\n';
    }
}

} // namespace worker::bench
