/*
 * Keeps one snapshot view of every registered host and six sets of slots, one set per sort key, so
 * host lists page through hosts without touching them. put and refresh build the view (its fields
 * plus a formatted JSON row) before taking the mutex, then swap it into the host's slot under the
 * mutex. place moves a slot only in the sets whose key or name changed, and keeps the per-health
 * counts in step. walk serves both directions from the same ascending sets.
 */
#include "cache/host/HostOrder.hpp"

#include <iterator>

#include "cache/host/HostObject.hpp"
#include "cache/name/Name.hpp"
#include "values/JSON.hpp"
#include "values/Sort.hpp"

namespace corvan {

namespace {

// Active hosts are graded by heartbeat first: with none the host is Failed whatever its services
// say; otherwise any down or auto-unmonitored service makes it ServicesFailed when no service is
// up and SomeFailed when some are.
int healthOf(const HostObject &H) noexcept {
    switch (H.status) {
    case HostStatus_Inactive: return HostHealth_Inactive;
    case HostStatus_Ignored: return HostHealth_Ignored;
    case HostStatus_Active:
        if (H.statusheartbeat == 0)
            return HostHealth_Failed;
        if (H.servicedown || H.serviceunmonitorauto)
            return H.serviceup == 0 ? HostHealth_ServicesFailed : HostHealth_SomeFailed;
        return HostHealth_Ok;
    default: return HostHealth_Other;
    }
}

template <class T>
int compare(const T &a, const T &b) noexcept {
    return a < b ? -1 : b < a ? 1 : 0;
}

/** The key of the order: equal keys make a run, which is by name ascending in both directions. */
int compareKey(int index, const HostView &a, const HostView &b) noexcept {
    switch (index) {
    case HostObjectIndex_Led: return compare(a.led, b.led);
    case HostObjectIndex_Name: return a.name.compare(b.name);
    case HostObjectIndex_Events: return compare(a.events, b.events);
    case HostObjectIndex_Cpu: return compare(a.cpu, b.cpu);
    case HostObjectIndex_Memory: return compare(a.memory, b.memory);
    case HostObjectIndex_Status: return a.statusText.compare(b.statusText);
    default: return 0;
    }
}

/** A usage: null when its value has not come since the start, -1.0 when the host has none. */
JSON::Text &usage(JSON::Text &row, double value) {
    return value == HostObject::Unread ? row.raw("null") : row.fixed1(value);
}

} // namespace

HostView HostView::of(const HostObject &H) {
    HostView v;
    v.id = H.id;
    const char *name = Name::string(H.nameid);
    v.name = name ? name : "";
    v.led = H.getLed();
    v.events = H.events;
    v.cpu = H.getCpuUsage();
    v.memory = H.getMemoryUsage();
    char status[256];
    *status = 0;
    v.statusText = H.getStatus(status, sizeof status);
    v.status = H.status;
    v.statusheartbeat = H.statusheartbeat;
    v.health = healthOf(H);
    JSON::Text row(v.name.size() + v.statusText.size() + 160);
    row.raw("{\"id\":")
        .number(v.id)
        .raw(",\"led\":")
        .number(v.led)
        .raw(",\"hostname\":\"")
        .escaped(v.name.c_str())
        .raw("\",\"events\":")
        .number(v.events)
        .raw(",\"cpu\":");
    usage(row, v.cpu).raw(",\"mem\":");
    usage(row, v.memory)
        .raw(",\"status\":\"")
        .escaped(v.statusText.c_str())
        .raw("\",\"statusid\":")
        .number(v.status)
        .raw(",\"heartbeat\":")
        .number(v.statusheartbeat)
        .raw("}");
    v.row = row.string();
    return v;
}

// Key, then name, then id, so two hosts never compare equal and each set keeps both; the name
// tie-break is why a renamed host must move in every set.
bool HostOrder::Less::operator()(const Slot *a, const Slot *b) const {
    const HostView &x = *a->view, &y = *b->view;
    if (int c = compareKey(index, x, y))
        return c < 0;
    if (int c = x.name.compare(y.name))
        return c < 0;
    return x.id < y.id;
}

// Mixed comparisons let lower_bound take a bare view: a slot is before the run only when its key
// is smaller, and the run is before a slot whose key is equal or greater, so the run stands ahead
// of every slot sharing its key.
bool HostOrder::Less::operator()(const Slot *a, const HostView *run) const {
    return compareKey(index, *a->view, *run) < 0;
}

bool HostOrder::Less::operator()(const HostView *run, const Slot *b) const {
    return compareKey(index, *run, *b->view) <= 0;
}

void HostOrder::put(const HostObject &H) {
    // The view, with its formatted row, is built before the lock, so the formatting does not hold
    // the mutex.
    View view = std::make_shared<const HostView>(HostView::of(H));
    std::lock_guard lock(mutex_);
    auto [it, added] = byId_.try_emplace(H.id);
    if (!added) {
        place(*it->second, std::move(view));
        return;
    }
    it->second = std::make_unique<Slot>(Slot{std::move(view)});
    Slot *slot = it->second.get();
    for (Order &order : orders_)
        order.insert(slot);
    health_[slot->view->health]++;
}

void HostOrder::refresh(const HostObject &H) {
    HostView view = HostView::of(H);
    std::lock_guard lock(mutex_);
    auto it = byId_.find(H.id);
    // An equal view, the JSON row included, leaves the sets and the counts as they are.
    if (it == byId_.end() || *it->second->view == view)
        return;
    place(*it->second, std::make_shared<const HostView>(std::move(view)));
}

void HostOrder::place(Slot &slot, View view) {
    const HostView &old = *slot.view;
    // A slot leaves only the orders whose key moved (every order for a new name); erased by its old view.
    bool moved[Orders];
    for (size_t i = 0; i < orders_.size(); i++) {
        moved[i] = old.name != view->name || compareKey(static_cast<int>(i), old, *view) != 0;
        // The erase must run while slot.view is still the old view: the set finds the slot by
        // comparing views, and with the new key it would search in the wrong place.
        if (moved[i])
            orders_[i].erase(&slot);
    }
    health_[old.health]--;
    health_[view->health]++;
    slot.view = std::move(view);
    for (size_t i = 0; i < orders_.size(); i++)
        if (moved[i])
            orders_[i].insert(&slot);
}

void HostOrder::remove(long long id) {
    std::lock_guard lock(mutex_);
    auto it = byId_.find(id);
    if (it == byId_.end())
        return;
    Slot *slot = it->second.get();
    // The slot leaves every set before byId_ erases it, because that erase frees the slot the sets
    // point to.
    for (Order &order : orders_)
        order.erase(slot);
    health_[slot->view->health]--;
    byId_.erase(it);
}

template <class Visit>
void HostOrder::walk(int index, int direction, Visit &&visit) {
    Order &order = orders_[index];
    if (direction != SortDirection_Descending) {
        for (Slot *slot : order)
            if (!visit(slot->view))
                return;
        return;
    }
    // Descending: the runs of equal keys from the last, each run walked forward (by name ascending).
    for (auto end = order.end(); end != order.begin();) {
        // lower_bound with the last slot's view finds the first slot of that key's run. Example
        // with keys A,A,B,B,B: the first pass visits the three B slots in name order and sets end
        // to the first B; the second pass visits both A slots; end then reaches begin.
        auto first = order.lower_bound((*std::prev(end))->view.get());
        for (auto it = first; it != end; ++it)
            if (!visit((*it)->view))
                return;
        end = first;
    }
}

std::vector<long long> HostOrder::ids(int index, int direction) {
    std::vector<long long> ids;
    std::lock_guard lock(mutex_);
    ids.reserve(byId_.size());
    walk(index, direction, [&](const View &view) {
        ids.push_back(view->id);
        return true;
    });
    return ids;
}

int HostOrder::select(int index, int direction, const std::function<bool(const HostView &)> &admit, int start, int end,
                      const std::function<void(const View &)> &take) {
    std::lock_guard lock(mutex_);
    int total = admit ? 0 : static_cast<int>(byId_.size());
    if (admit && end >= 0) // the walk stops at the page's end: the rest is counted in no order
        for (const auto &[id, slot] : byId_)
            total += admit(*slot->view);
    // position counts only admitted views and is what start and end are compared with. Example:
    // admit accepts 10 of 50 hosts, start 2, end 5: take gets the admitted views at positions 2, 3
    // and 4, the walk stops once position reaches 5, and 10 is returned.
    int position = 0;
    walk(index, direction, [&](const View &view) {
        if (end >= 0 && position >= end)
            return false;
        if (admit && !admit(*view))
            return true;
        if (position++ >= start)
            take(view);
        return true;
    });
    // With an admit and no end, the walk ran to the last view, so position already equals the
    // admitted count.
    return end >= 0 || !admit ? total : position;
}

void HostOrder::map(const std::function<void(const HostView &)> &apply) {
    std::lock_guard lock(mutex_);
    for (const auto &[id, slot] : byId_)
        apply(*slot->view);
}

std::array<int, HostHealth_Count> HostOrder::health() {
    std::lock_guard lock(mutex_);
    return health_;
}

} // namespace corvan
