#pragma once
// The statistics of one service by type: the first statistic of each type, the others of the type
// (other descriptors) hanging behind it through their next links. Every value of every report finds
// its statistic here, so the heads lie in one array in ascending type order, the type beside each: a
// lookup reads a line or two of the array and the statistic itself, where a hash table's buckets and
// nodes would each be another line fetched from memory. Walks go in ascending type order. The service
// object owns it and with it its statistics.
#include <memory>
#include <utility>
#include <vector>

#include "statistics/Statistics.hpp"

namespace corvan {

class StatisticsChains {
public:
    /** A type and the first statistic of that type. */
    using Entry = std::pair<int, std::unique_ptr<Statistics>>;
    using iterator = std::vector<Entry>::iterator;
    using const_iterator = std::vector<Entry>::const_iterator;

    StatisticsChains() = default;
    StatisticsChains(const StatisticsChains &) = delete;
    StatisticsChains &operator=(const StatisticsChains &) = delete;

    /** The first statistic of the type, or null. */
    Statistics *head(int type) const noexcept {
        for (const Entry &e : heads_) {
            if (e.first >= type)
                return e.first == type ? e.second.get() : nullptr;
        }
        return nullptr;
    }
    /** The place of the type's first statistic, made empty at its place in the order when the type
     *  has none; an empty place left behind is taken out by erase. */
    std::unique_ptr<Statistics> &operator[](int type);
    iterator erase(iterator at) { return heads_.erase(at); }

    iterator begin() noexcept { return heads_.begin(); }
    iterator end() noexcept { return heads_.end(); }
    const_iterator begin() const noexcept { return heads_.begin(); }
    const_iterator end() const noexcept { return heads_.end(); }
    /** The number of types. */
    size_t size() const noexcept { return heads_.size(); }
    bool empty() const noexcept { return heads_.empty(); }

private:
    std::vector<Entry> heads_;
};

} // namespace corvan
