/*
 * Keeps an unsorted vector of item pointers and sorts it with qsort each time it is walked. put
 * appends, growing the reserved room in steps of 100. remove erases the first match. map sorts by
 * the chosen comparator and then calls apply in that order. Nothing here locks.
 */
#include "cache/Index.hpp"

#include <algorithm>
#include <cstdlib>

#include "exceptions/Exception.hpp"
#include "values/Sort.hpp"

namespace corvan {

Index::Index(Compare ascending, Compare descending, int capacity)
    : ascending_(ascending), descending_(descending), capacity_(capacity) {
    VREL_ASSERT(ascending);
    VREL_ASSERT(descending);
    VREL_ASSERT(capacity > 0);
    items_.reserve(static_cast<size_t>(capacity));
}

int Index::put(void *item) {
    // Grows only when count equals capacity. Example: capacity 50 with 50 items reserves 150, and
    // put returns 51.
    if (count() == capacity_) {
        capacity_ += 100;
        items_.reserve(static_cast<size_t>(capacity_));
    }
    items_.push_back(item);
    return count();
}

void Index::remove(void *item) {
    // A linear search. Since put never checks for duplicates, one call removes only one copy.
    auto it = std::find(items_.begin(), items_.end(), item);
    if (it != items_.end())
        items_.erase(it);
}

void Index::map(int direction, const std::function<void(void *item)> &apply) {
    VREL_ASSERT(direction == SortDirection_Ascending || direction == SortDirection_Descending);
    VREL_ASSERT(apply);
    // qsort passes each comparator pointers to the void* elements themselves. An empty vector is
    // not sorted.
    if (!items_.empty())
        qsort(items_.data(), items_.size(), sizeof(void *), direction == SortDirection_Ascending ? ascending_ : descending_);
    // The size is read again on each pass, so an item that apply appends is also walked.
    for (size_t i = 0; i < items_.size(); i++) // by position: an apply that puts does not move the walk
        apply(items_[i]);
}

} // namespace corvan
