#pragma once
// Small pieces the cached-object modules share: an id carried where the operation queue and the
// observable carry a pointer, and a statement run for one id.
#include <cstdint>

#include "marlo/Connection.hpp"
#include "marlo/PreparedStatement.hpp"

namespace corvan {

/** A 64-bit id as the pointer that the observable and the operation queue carry: a queued job finds
 *  its object by id, so one drained after the object went finds nothing instead of a freed record. */
inline void *idAsPointer(long long id) noexcept { return reinterpret_cast<void *>(static_cast<intptr_t>(id)); }
inline long long pointerAsId(void *p) noexcept { return static_cast<long long>(reinterpret_cast<intptr_t>(p)); }

/** Runs sql with every '?' bound to id. */
inline void executeForId(marlo::Connection &db, const char *sql, long long id) {
    marlo::PreparedStatement &p = db.prepareStatement(sql);
    int parameters = 0;
    for (const char *c = sql; *c; c++)
        parameters += *c == '?';
    for (int n = 1; n <= parameters; n++)
        p.setLLong(n, id);
    p.execute();
}

} // namespace corvan
