#pragma once
// The statistics of one host by id: every stored statistic of every service of the host, for the
// lookups by id of the statistics manager's start-up load and of the host's store. It grows with what
// the host reports and allocates nothing before its first statistic, so thousands of hosts with a few
// statistics each cost little. It refers to the statistics; their services own them.
#include <cstddef>
#include <unordered_map>

namespace corvan {

class Statistics;

class StatisticsTable {
public:
    StatisticsTable() = default;
    StatisticsTable(const StatisticsTable &) = delete;
    StatisticsTable &operator=(const StatisticsTable &) = delete;

    /** The statistic with the id, or null; an id below 1 raises AssertException "id > 0". */
    Statistics *get(long long id) const;
    /** Enters the statistic under its id, replacing another with the same id; an id below 1 raises
     *  AssertException "statistics->id > 0". */
    void put(Statistics &statistics);
    /** Takes the statistic out when the table holds it under its id. */
    void remove(const Statistics &statistics) noexcept;
    size_t size() const noexcept { return table_.size(); }

    template <class F>
    void map(F &&apply) const {
        for (const auto &[id, statistics] : table_)
            apply(*statistics);
    }

private:
    std::unordered_map<long long, Statistics *> table_;
};

} // namespace corvan
