#pragma once
// The hosts as the sorted walk and the status list read them, kept up to date while reports change
// them: one view a registered host (what the list prints and sorts on), the six sort orders of the host
// walk kept sorted, and the number of hosts of each health. A view is taken when a host registers and
// again whenever a write borrow of it ends, so a list sorts nothing and borrows no host: a page costs
// its page and the summary of all hosts costs nothing. Owned by the host module; HostObject is its face.
//
// Lock: one mutex, taken inside a host's write borrow (the refresh) and never around a borrow, so the
// callers' functions that run under it must not borrow.
#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvan {

struct HostObject;

/** The health of a host as the status summary counts it. */
enum HostHealth : int {
    HostHealth_Failed = 0, // active, no heartbeat
    HostHealth_ServicesFailed = 1, // active, services down or unmonitored and none up
    HostHealth_SomeFailed = 2, // active, services down or unmonitored, some up
    HostHealth_Ok = 3,
    HostHealth_Inactive = 4,
    HostHealth_Ignored = 5,
    HostHealth_Other = 6, // a status of no known kind: counted in the total only
    HostHealth_Count = 7
};

/** What the host list shows of a host and sorts it by, as it was when the host's last write ended. */
struct HostView {
    long long id = 0;
    /** "" for a name id without text. */
    std::string name;
    int led = 0;
    int events = 0;
    double cpu = -1;
    double memory = -1;
    /** HostObject::getStatus in 256 bytes. */
    std::string statusText;
    int status = 0;
    int statusheartbeat = 0;
    int health = HostHealth_Other;
    /** The host as the host list prints it, {"id":...,"heartbeat":...}: made once a view, so that a
     *  list of every host is a copy of kept rows rather than tens of thousands of values formatted. */
    std::string row;

    /** The view of the host, which the caller has borrowed (or holds alone). */
    static HostView of(const HostObject &H);
    bool operator==(const HostView &) const = default;
};

class HostOrder {
public:
    using View = std::shared_ptr<const HostView>;

    HostOrder() = default;
    HostOrder(const HostOrder &) = delete;
    HostOrder &operator=(const HostOrder &) = delete;

    /** Enters the host, or takes its view again when it is in. */
    void put(const HostObject &H);
    /** Takes the view of a host that is in again; does nothing for another. */
    void refresh(const HostObject &H);
    void remove(long long id);

    /** The ids in the order (HostObjectIndex) and direction (SortDirection); ties by name ascending in
     *  both directions, then by id. */
    std::vector<long long> ids(int index, int direction);
    /** Walks the order; of the views that admit accepts (every view when admit is empty), the ones at
     *  positions start up to end (end below 0: to the last) go to take, in order. Gives how many admit
     *  accepted, all of them counted. */
    int select(int index, int direction, const std::function<bool(const HostView &)> &admit, int start, int end,
               const std::function<void(const View &)> &take);
    /** Calls apply on every view, in no order. */
    void map(const std::function<void(const HostView &)> &apply);
    /** The number of hosts of each health. */
    std::array<int, HostHealth_Count> health();

private:
    /** A host's place: the orders hold slots, and a refresh swaps the view inside. */
    struct Slot {
        View view;
    };
    struct Less {
        int index;
        bool operator()(const Slot *a, const Slot *b) const;
        // A view alone stands before every slot with its key: where that key's run begins.
        using is_transparent = void;
        bool operator()(const Slot *a, const HostView *run) const;
        bool operator()(const HostView *run, const Slot *b) const;
    };
    using Order = std::set<Slot *, Less>;

    /** Calls visit on each view in the order until it returns false. */
    template <class Visit>
    void walk(int index, int direction, Visit &&visit);
    void place(Slot &slot, View view);

    std::mutex mutex_;
    std::unordered_map<long long, std::unique_ptr<Slot>> byId_;
    /** One order a HostObjectIndex. */
    static constexpr size_t Orders = 6;
    std::array<Order, Orders> orders_{Order(Less{0}), Order(Less{1}), Order(Less{2}),
                                 Order(Less{3}), Order(Less{4}), Order(Less{5})};
    std::array<int, HostHealth_Count> health_{};
};

} // namespace corvan
