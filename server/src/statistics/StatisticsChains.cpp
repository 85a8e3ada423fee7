/*
 * Finds a type's place among the sorted heads by binary search, inserting an empty head there to
 * keep ascending order.
 */
#include "statistics/StatisticsChains.hpp"

#include <algorithm>

namespace corvan {

std::unique_ptr<Statistics> &StatisticsChains::operator[](int type) {
    auto at = std::lower_bound(heads_.begin(), heads_.end(), type, [](const Entry &e, int t) { return e.first < t; });
    if (at == heads_.end() || at->first != type)
        at = heads_.emplace(at, type, nullptr);
    return at->second;
}

} // namespace corvan
