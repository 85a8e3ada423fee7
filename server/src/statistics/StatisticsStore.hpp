#pragma once
// The record that the statistics manager's store run hands with "statistics store" to every cached
// host: the run's connection, the statements prepared on it, the level being stored, and the two
// counters of what the hosts inserted. It lives on the broadcaster's stack for one broadcast.
#include <cstdint>

#include "statistics/Statistics.hpp"

namespace marlo {
class Connection;
class PreparedStatement;
} // namespace marlo

namespace corvan {

struct StatisticsStore {
    /** Current values and history entries that the hosts inserted. */
    Statistics::StoreCount count;
    marlo::Connection *connection = nullptr;
    marlo::PreparedStatement *save = nullptr;          // Statistics::prepareSave
    marlo::PreparedStatement *remove = nullptr;        // Statistics::prepareDelete
    marlo::PreparedStatement *saveAggregate = nullptr; // Statistics::prepareSaveAggregate of the level
    marlo::PreparedStatement *saveString = nullptr;    // Statistics::prepareSaveString
    /** 1 to 13. */
    int level = 1;
    /** The time of the run; a running timeframe that has closed by then is stored. */
    int64_t now = 0;
    /** The last run at shut-down: running timeframes are stored with their partial averages. */
    bool final = false;
};

} // namespace corvan
