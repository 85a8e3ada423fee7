/*
 * Drives the Reactor singleton, an event loop with descriptor handlers, timers, wall-clock
 * periodics, signal handlers and child watchers. Each test registers watchers on
 * Reactor::getInstance(), then start() blocks until some callback calls stop(), and the checks
 * read what the callbacks recorded, mostly through Heard. The callbacks capture nothing, so the
 * state they share with a test lives in statics or globals. SetUp arms a 30 s watchdog that stops
 * the loop and marks the test failed, and TearDown frees the reactor so that the next getInstance
 * builds a new one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <set>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "../support/ErrorCapture.hpp"
#include "../support/Wait.hpp"
#include "base/ContainerGlobals.hpp"
#include "event/Reactor.hpp"
#include "exceptions/Exception.hpp"

using namespace vrel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A connected Unix stream pair: send writes one byte into fd[1], which makes fd[0] readable, and
// the destructor closes both ends.
struct SocketPair {
    int fd[2];
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~SocketPair() {
        close(fd[0]);
        close(fd[1]);
    }
    void send() { EXPECT_EQ(write(fd[1], "x", 1), 1); }
};

// What a descriptor handler heard.
struct Heard {
    std::vector<int> events;
    std::vector<Clock::time_point> at;
    bool stopOnTimeout = false;

    // The handler's data pointer must be a Heard. It records each event mask with its time and
    // reads the byte that arrived, so that the same byte does not stay pending for a handler that
    // remains registered.
    static void handler(EventHandler *h, int events) {
        auto *heard = static_cast<Heard *>(h->getData());
        heard->events.push_back(events);
        heard->at.push_back(Clock::now());
        if (events & EventHandler::Read) {
            char c;
            EXPECT_EQ(read(h->getHandle(), &c, 1), 1);
        }
        if ((events & EventHandler::Timeout) && heard->stopOnTimeout)
            Reactor::getInstance()->stop();
    }
    // Counts the recorded masks that have any bit of kind set, so a combined mask counts once for
    // each kind it contains.
    int count(int kind) const {
        int n = 0;
        for (int e : events)
            n += (e & kind) ? 1 : 0;
        return n;
    }
};

// A global, because the watchdog's callback cannot capture.
bool watchdogFired;

class ReactorTest : public ::testing::Test {
protected:
    Reactor *r = nullptr;
    // Handlers still registered hear Stop when TearDown destroys the loop: what they write outlives it.
    Heard once, every, none;

    void SetUp() override {
        // This is set before getInstance builds a fresh loop; with 256, descriptors 0 to 255 are
        // accepted, as the first test checks.
        ContainerGlobals::Concurrency = 256;
        r = Reactor::getInstance();
        watchdogFired = false;
        // A test whose loop is not stopped fails instead of hanging.
        Timer *watchdog = r->createTimer();
        watchdog->setHandler([](Timer *) {
            watchdogFired = true;
            Reactor::getInstance()->stop();
        });
        // The arguments are a delay in milliseconds and a repeat; a repeat of 0 fires once.
        r->scheduleTimer(watchdog, 30000, 0);
    }
    void TearDown() override {
        EXPECT_FALSE(watchdogFired);
        Reactor::free();
    }
    // A timeout of 0 leaves none, which getTimeout reports as -1.
    EventHandler *handler(int fd, Heard &heard, bool persistent, long timeout = 0) {
        EventHandler *h = r->createHandler(fd);
        h->setHandler(&Heard::handler);
        h->setData(&heard);
        h->setPersistent(persistent);
        h->setTimeout(timeout);
        return h;
    }
    // A byte on each pair every 50 ms from 20 ms on, three times; the fourth tick stops the loop.
    void sendThriceThenStop(SocketPair &a, SocketPair &b) {
        // Statics, because the timer's callback cannot capture. The timer starts at 20 ms and
        // repeats every 50: ticks at 20, 70 and 120 ms send, and the one at 170 ms stops the loop.
        static SocketPair *pa, *pb;
        static int ticks;
        pa = &a, pb = &b, ticks = 0;
        Timer *t = r->createTimer();
        t->setHandler([](Timer *) {
            if (++ticks <= 3) {
                pa->send();
                pb->send();
            } else {
                Reactor::getInstance()->stop();
            }
        });
        r->scheduleTimer(t, 20, 50);
    }
    // A one-shot timer whose handler runs f, a lambda without captures.
    template <class F>
    void after(uint64_t ms, F) {
        Timer *t = r->createTimer();
        // F{} builds a fresh copy of the capture-less lambda, which C++20 allows to be
        // default-constructed; the value passed in is not used.
        t->setHandler([](Timer *) { F{}(); });
        r->scheduleTimer(t, ms, 0);
    }
};

} // namespace

TEST_F(ReactorTest, DescriptorsOutsideTheTableAreRefused) {
    ErrorCapture errors;
    errno = 0;
    // Descriptor 256 lies outside the table and gets EMFILE, -1 gets EINVAL, and each refusal logs
    // one line.
    EXPECT_EQ(r->createHandler(256), nullptr);
    EXPECT_EQ(errno, EMFILE);
    EXPECT_EQ(r->createHandler(-1), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(errors.text(), "Error: Reached max concurrent connection\nError: Invalid value for handle - -1\n");
    EventHandler *last = r->createHandler(255);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->getHandle(), 255);
    EXPECT_EQ(last->getTimeout(), -1);
}

TEST_F(ReactorTest, TimeOutsAreMillisecondsAndZeroMeansNone) {
    EventHandler *h = r->createHandler(3);
    // Positive values are kept as milliseconds, while 0 and negative values both become -1,
    // meaning no timeout.
    for (auto [set, got] : std::vector<std::pair<long, long>>{{1500, 1500}, {1, 1}, {0, -1}, {-20, -1}}) {
        h->setTimeout(set);
        EXPECT_EQ(h->getTimeout(), got) << set;
    }
}

// Three bytes arrive on each pair: the one-shot handler hears only the first and the persistent
// one hears all three.
TEST_F(ReactorTest, AOneShotHandlerHearsOneEventAPersistentOneEvery) {
    SocketPair a, b;
    r->registerHandler(handler(a.fd[0], once, false), EventHandler::Read);
    r->registerHandler(handler(b.fd[0], every, true), EventHandler::Read);
    sendThriceThenStop(a, b);
    r->start();
    EXPECT_EQ(once.events, (std::vector<int>{EventHandler::Read}));
    EXPECT_EQ(every.events, (std::vector<int>(3, EventHandler::Read)));
}

// A one-shot handler that has fired and is registered again for the same events may stay with the kernel:
// a byte that comes while it is not registered is heard only once it is, none is lost, and a descriptor
// that was forgotten and closed, whose number then comes back, is watched afresh.
TEST_F(ReactorTest, AOneShotHandlerRegisteredAgainHearsWhatCameMeanwhileAndANewDescriptorIsWatchedAfresh) {
    static SocketPair *pair;
    static Heard *heard;
    static int ticks;
    static std::vector<size_t> heardAtTick;
    auto pairOwned = std::make_unique<SocketPair>();
    // Statics, so that the capture-less timer callback can reach the pair, the Heard and the tick
    // records.
    pair = pairOwned.get(), heard = &once, ticks = 0;
    heardAtTick.clear();
    r->registerHandler(handler(pair->fd[0], once, false), EventHandler::Read);
    auto again = [] {
        EventHandler *h = Reactor::getInstance()->reuseHandler(pair->fd[0]);
        h->setHandler(&Heard::handler);
        h->setData(heard);
        Reactor::getInstance()->registerHandler(h, EventHandler::Read);
    };
    // A capture-less lambda converts to a plain function pointer, which the timer callback can
    // call through this static.
    static void (*registerAgain)() = again;
    Timer *t = r->createTimer();
    t->setHandler([](Timer *) {
        Reactor *reactor = Reactor::getInstance();
        switch (++ticks) {
        case 1: pair->send(); break;     // heard
        case 2: pair->send(); break;     // not registered: waits
        case 3: registerAgain(); break;  // the waiting byte is heard now
        case 4: registerAgain(); break;  // nothing there yet
        case 5: pair->send(); break;     // heard
        case 6: {                        // a new descriptor of the same number
            int number = pair->fd[0];
            // The reactor's record of this descriptor is dropped before dup2 gives the number to a
            // different socket, so the next registration starts from the new file.
            reactor->forget(number);
            SocketPair fresh;
            EXPECT_EQ(dup2(fresh.fd[0], number), number);
            std::swap(pair->fd[1], fresh.fd[1]); // fresh closes the old pair's other end and its own copy
            registerAgain();
            break;
        }
        case 7: pair->send(); break;     // heard on the new descriptor
        default: reactor->stop(); return;
        }
        // Each entry is taken before the loop delivers what this tick did, so the counts lag by
        // one tick: the byte sent at tick 1 shows as 1 only at tick 2.
        heardAtTick.push_back(heard->events.size());
    });
    r->scheduleTimer(t, 20, 40);
    r->start();
    EXPECT_EQ(heardAtTick, (std::vector<size_t>{0, 1, 1, 2, 2, 3, 3}));
    EXPECT_EQ(once.events, (std::vector<int>(4, EventHandler::Read)));
}

// Bytes arrive at 100, 200, 300 and 400 ms. Each Read pushes the 1000 ms timeout back, so the
// Timeout comes about 1.4 s in, at least 0.9 s after the last read, and its handler stops the
// loop.
TEST_F(ReactorTest, EveryEventPushesAPersistentHandlersTimeOutBack) {
    SocketPair b;
    every.stopOnTimeout = true;
    r->registerHandler(handler(b.fd[0], every, true, 1000), EventHandler::Read);
    static SocketPair *pb;
    static int ticks;
    pb = &b, ticks = 0;
    Timer *t = r->createTimer();
    t->setHandler([](Timer *) {
        if (++ticks <= 4)
            pb->send();
    });
    r->scheduleTimer(t, 100, 100);
    r->start();
    ASSERT_EQ(every.events.size(), 5u);
    EXPECT_EQ(every.count(EventHandler::Read), 4);
    EXPECT_EQ(every.events.back(), EventHandler::Timeout);
    EXPECT_GE(std::chrono::duration<double>(every.at[4] - every.at[3]).count(), 0.9);
}

// Within the 700 ms run, the handler with timeout 0 never fires, while the 200 ms one-shot hears a
// single Timeout and is then done.
TEST_F(ReactorTest, OnlyAPositiveTimeOutFires) {
    SocketPair a, b;
    r->registerHandler(handler(a.fd[0], none, true, 0), EventHandler::Read);
    r->registerHandler(handler(b.fd[0], once, false, 200), EventHandler::Read);
    after(700, [] { Reactor::getInstance()->stop(); });
    r->start();
    EXPECT_TRUE(none.events.empty());
    EXPECT_EQ(once.events, (std::vector<int>{EventHandler::Timeout}));
}

TEST_F(ReactorTest, DoneAndCancelledTimersGoBackToThePool) {
    static Timer *fired;
    static Timer *handedOut;
    fired = r->createTimer();
    fired->setHandler([](Timer *) {
        // A one-shot timer returns to the pool when it fires, so inside its own callback
        // createTimer hands the same record back.
        handedOut = Reactor::getInstance()->createTimer(); // the one-shot that just fired
        Reactor::getInstance()->stop();
    });
    int id = r->scheduleTimer(fired, 0, 0);
    EXPECT_EQ(id, fired->getId());

    Timer *cancelled = r->createTimer();
    cancelled->setHandler([](Timer *) {});
    int cid = r->scheduleTimer(cancelled, 60000, 0);
    r->cancelTimer(cid);
    r->cancelTimer(9999); // unknown: nothing
    Timer *next = r->createTimer();
    // The cancelled timer went back to the pool, and it comes out next with its id kept and its
    // data cleared; "fired" has not run yet, so it is not in the pool.
    EXPECT_EQ(next, cancelled);
    EXPECT_EQ(next->getId(), cid);
    EXPECT_EQ(next->getData(), nullptr);

    Timer *noHandler = r->createTimer();
    // Scheduling a timer that has no handler is refused with -1.
    EXPECT_EQ(r->scheduleTimer(noHandler, 0, 0), -1);
    r->start();
    EXPECT_EQ(handedOut, fired);
}

// Watchers made on another thread take effect at once, not when the loop next happens to wake.
TEST_F(ReactorTest, ATimerFromAnotherThreadWakesTheLoop) {
    static std::atomic<int> ticks;
    static std::atomic<int> ticksAtCancel;
    ticks = 0;
    Clock::time_point scheduled;
    std::thread other([&] {
        // The only timer due is the 30 s watchdog, so the end time would show if the loop waited
        // for it instead of waking at once.
        std::this_thread::sleep_for(200ms); // the loop now waits in the kernel with nothing due
        Timer *t = r->createTimer();
        t->setHandler([](Timer *) { ticks++; });
        int id = r->scheduleTimer(t, 0, 10);
        EXPECT_TRUE(waitUntil([] { return ticks >= 3; }, 10));
        r->cancelTimer(id);
        ticksAtCancel = ticks.load();
        scheduled = Clock::now();
        Timer *stop = r->createTimer();
        stop->setHandler([](Timer *) { Reactor::getInstance()->stop(); });
        r->scheduleTimer(stop, 0, 0);
    });
    r->start();
    auto ended = Clock::now();
    other.join();
    // The loop must end within 10 s of the stop timer being scheduled, well before the 30 s
    // watchdog.
    EXPECT_LT(std::chrono::duration<double>(ended - scheduled).count(), 10);
    EXPECT_EQ(ticks.load(), ticksAtCancel.load()); // cancelled under the lock: no tick after it
}

TEST_F(ReactorTest, PeriodicsFollowTheWallClock) {
    static int once, repeating;
    static long next;
    static Periodic *single;
    static Periodic *again;
    once = repeating = 0;
    // Periodic times are absolute wall-clock milliseconds, unlike the steady delays of timers.
    auto nowMs = (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    single = r->createPeriodic();
    single->setHandler([](Periodic *) {
        once++;
        again = Reactor::getInstance()->createPeriodic(); // fired once: back in the pool
    });
    r->schedulePeriodic(single, nowMs + 300, 0);
    // nextRun reports whole seconds since the epoch, so the time is divided by 1000.
    EXPECT_EQ(single->nextRun(), (long)((nowMs + 300) / 1000));
    Periodic *p = r->createPeriodic();
    p->setHandler([](Periodic *periodic) {
        next = periodic->nextRun();
        if (++repeating == 3)
            Reactor::getInstance()->stop();
    });
    // Offset 0 with a 200 ms interval; the third run, which stops the loop, comes after the
    // one-shot due at +300 ms, so "single" has fired by then.
    r->schedulePeriodic(p, 0, 200);
    r->start();
    EXPECT_EQ(once, 1);
    EXPECT_EQ(again, single);
    EXPECT_EQ(repeating, 3);
    EXPECT_GT(next, 0);
}

TEST_F(ReactorTest, ShutDownSignalsReachTheirHandlers) {
    static std::set<int> received;
    received.clear();
    for (int signum : {SIGINT, SIGTERM, SIGQUIT, SIGABRT}) {
        SignalHandler *s = r->createSignalHandler();
        s->setHandler([](SignalHandler *, int signum) {
            received.insert(signum);
            if (received.size() == 4)
                Reactor::getInstance()->stop();
        });
        // Each registration needs a handler, and the fourth signal seen stops the loop.
        EXPECT_TRUE(r->registerSignalHandler(s, signum));
    }
    EXPECT_FALSE(r->registerSignalHandler(r->createSignalHandler(), SIGUSR1)); // no handler
    after(10, [] {
        for (int signum : {SIGINT, SIGTERM, SIGQUIT, SIGABRT})
            kill(getpid(), signum);
    });
    r->start();
    EXPECT_EQ(received, (std::set<int>{SIGINT, SIGTERM, SIGQUIT, SIGABRT}));
}

TEST_F(ReactorTest, AChildsExitIsReportedAndItsRecordReused) {
    static int status;
    static Child *watched;
    static Child *handedOut;
    status = -1;
    // The child exits at once with code 7.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        _exit(7);
    watched = r->createChild();
    watched->setHandler([](Child *, int s) {
        status = s;
        handedOut = Reactor::getInstance()->createChild();
        Reactor::getInstance()->stop();
    });
    EXPECT_GE(r->watchChild(watched, pid), 0);
    // A child record with no handler is refused with -1, and pid -1 breaks an assertion.
    EXPECT_EQ(r->watchChild(r->createChild(), pid), -1); // no handler
    EXPECT_THROW(r->watchChild(watched, -1), AssertException);
    r->start();
    // The handler receives the raw wait status, which the W macros decode.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    EXPECT_EQ(handedOut, watched);
}

// The thread sanitizer drops a signal taken by a thread that is ending, and SIGCHLD goes by preference to
// the thread that forked the child: here another handler takes it in libev's place.
TEST_F(ReactorTest, AnExitWhoseSignalNeverCameIsStillReported) {
    static std::atomic<bool> swallowed;
    static int status;
    swallowed = false;
    status = -1;
    struct sigaction swallow = {}, loops;
    // The handler only sets a flag, so the child is not reaped and its exit status stays pending
    // for the reactor to collect.
    swallow.sa_handler = [](int) { swallowed = true; };
    sigemptyset(&swallow.sa_mask);
    ASSERT_EQ(sigaction(SIGCHLD, &swallow, &loops), 0);
    pid_t pid = fork();
    if (pid == 0)
        _exit(5);
    bool gone = pid > 0 && waitUntil([] { return swallowed.load(); });
    // The loop's own SIGCHLD disposition is restored before watchChild, after the child's exit
    // signal has already been taken.
    sigaction(SIGCHLD, &loops, nullptr);
    ASSERT_TRUE(gone);
    Child *child = r->createChild();
    child->setHandler([](Child *, int s) {
        status = s;
        Reactor::getInstance()->stop();
    });
    ASSERT_GE(r->watchChild(child, pid), 0);
    r->start();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 5);
}

TEST_F(ReactorTest, StartAndStopAreIdempotent) {
    static int nested;
    nested = 0;
    // stop on a loop that is not running does nothing.
    r->stop(); // not running: nothing
    EXPECT_FALSE(r->isRunning());
    after(0, [] {
        Reactor *reactor = Reactor::getInstance();
        EXPECT_TRUE(reactor->isRunning());
        reactor->start(); // already running: returns at once
        nested++;
        reactor->stop();
        reactor->stop();
    });
    r->start();
    EXPECT_EQ(nested, 1);
    EXPECT_FALSE(r->isRunning());
}

TEST_F(ReactorTest, DestroyingTheLoopTellsEachRegisteredHandlerOnce) {
    SocketPair a, b;
    // These are locals, so the loop is freed here while they still exist.
    Heard kept, removed;
    // The kept handler has a 5 s timeout, which cannot fire in the 20 ms run, so the only event it
    // may hear is Stop.
    r->registerHandler(handler(a.fd[0], kept, true, 5000), EventHandler::Read);
    EventHandler *gone = handler(b.fd[0], removed, true);
    r->registerHandler(gone, EventHandler::Read);
    // A removed handler hears nothing, not even at destruction.
    r->removeHandler(gone);
    after(20, [] { Reactor::getInstance()->stop(); });
    r->start();
    EXPECT_TRUE(kept.events.empty());
    Reactor::free();
    EXPECT_EQ(kept.events, (std::vector<int>{EventHandler::Stop}));
    EXPECT_TRUE(removed.events.empty());
}

// One owner's callback raising is logged; the loop goes on serving the other descriptors and timers.
TEST_F(ReactorTest, ARaisingCallbackIsLoggedAndTheOthersAreStillServed) {
    ErrorCapture errors;
    SocketPair failing, served;
    EventHandler *bad = r->createHandler(failing.fd[0]);
    bad->setPersistent(true);
    bad->setHandler([](EventHandler *h, int events) {
        if (!(events & EventHandler::Read))
            return; // Stop, when the loop is destroyed
        char c;
        EXPECT_EQ(read(h->getHandle(), &c, 1), 1);
        THROW(IOException, "handler failed");
    });
    r->registerHandler(bad, EventHandler::Read);
    r->registerHandler(handler(served.fd[0], every, true), EventHandler::Read);
    sendThriceThenStop(failing, served);
    // A non-Exception throw from a timer callback is caught and logged as a std::exception.
    after(0, [] { throw std::runtime_error("timer failed"); });
    // Both failures are logged and the loop carries on: the served descriptor still gets all three
    // bytes, and the fourth tick stops the loop normally.
    EXPECT_NO_THROW(r->start());
    EXPECT_EQ(every.events, (std::vector<int>(3, EventHandler::Read)));
    EXPECT_TRUE(errors.contains("Reactor: IOException raised in a callback -- handler failed\n")) << errors.text();
    EXPECT_TRUE(errors.contains("Reactor: std::exception raised in a callback -- timer failed\n")) << errors.text();
    EXPECT_FALSE(r->isRunning());
}
