/*
 * Maps ids above zero to statistics by pointer, without owning them: put replaces whatever the id
 * held, and get returns null for an unknown id.
 */
#include "statistics/StatisticsTable.hpp"

#include "exceptions/Exception.hpp"
#include "statistics/Statistics.hpp"

namespace corvan {

Statistics *StatisticsTable::get(long long id) const {
    VREL_ASSERT(id > 0);
    auto found = table_.find(id);
    return found == table_.end() ? nullptr : found->second;
}

void StatisticsTable::put(Statistics &statistics) {
    if (!(statistics.getId() > 0))
        THROW_PLAIN(vrel::AssertException, "statistics->id > 0");
    table_.insert_or_assign(statistics.getId(), &statistics);
}

void StatisticsTable::remove(const Statistics &statistics) noexcept {
    auto found = table_.find(statistics.getId());
    // Only the very object is erased, so removing a statistic that another with the same id has
    // replaced leaves the newer one in place.
    if (found != table_.end() && found->second == &statistics)
        table_.erase(found);
}

} // namespace corvan
