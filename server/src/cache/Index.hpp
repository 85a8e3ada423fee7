#pragma once
// A growable array of object pointers sorted on demand, for the sorted walks over hosts and services
// and for the system messages. It does not own its items and takes no lock: its user guards it.
#include <functional>
#include <vector>

namespace corvan {

class Index {
public:
    /** qsort's form: a and b point to item pointers; below, at or above 0. */
    using Compare = int (*)(const void *a, const void *b);

    Index(Compare ascending, Compare descending, int capacity);

    /** Appends the item (no duplicate check) and gives the new count; a full index grows by 100. */
    int put(void *item);
    /** Removes the first slot holding the item, keeping the order of the rest; an absent item is ignored. */
    void remove(void *item);
    /** Sorts the array in place by the direction's comparator (not stable; the order stays), then calls
     *  apply on each item in that order. */
    void map(int direction, const std::function<void(void *item)> &apply);

    int count() const noexcept { return static_cast<int>(items_.size()); }
    int capacity() const noexcept { return capacity_; }

private:
    Compare ascending_;
    Compare descending_;
    int capacity_;
    std::vector<void *> items_;
};

} // namespace corvan
