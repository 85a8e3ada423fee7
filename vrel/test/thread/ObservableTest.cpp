/*
 * Tests a registry that maps topic strings to observer registrations, each an observer pointer
 * with a callback taking untyped observer and data pointers. notifyObservers calls every
 * registration of one topic in the order it was added. It returns false once any update has
 * thrown, and logs that update's exception. Recorder entries append "name:data" to the fixture's
 * shared journal, so each test checks who was called, in what order and with what data. The cases
 * cover removal, nested notifications and registrations made while a notification runs, including
 * from another thread.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "../support/ErrorCapture.hpp"
#include "exceptions/Exception.hpp"
#include "thread/Observable.hpp"

using namespace vrel;

namespace {

// An observer that writes its name and the data it got into a shared journal.
struct Recorder {
    std::string name;
    std::vector<std::string> *journal;
    bool fail = false;

    // Matches the registry's callback signature, so it receives the observer as void*. A null data
    // pointer is logged as "-". The journal entry is written before any throw, so a failing
    // observer still shows up as called.
    static void update(void *observer, void *data) {
        auto *r = static_cast<Recorder *>(observer);
        r->journal->push_back(r->name + ":" + (data ? static_cast<const char *>(data) : "-"));
        if (r->fail)
            THROW(IOException, "%s cannot reload", r->name.c_str());
    }
};

class ObservableTest : public ::testing::Test {
protected:
    Observable registry;
    std::vector<std::string> journal;
    // All three recorders write to the same journal, which is what makes the order of calls across
    // observers visible.
    Recorder a{"A", &journal}, b{"B", &journal}, c{"C", &journal};
};

} // namespace

TEST_F(ObservableTest, ATopicWithoutObserversGivesTrue) {
    EXPECT_TRUE(registry.notifyObservers("rule change", nullptr));
    EXPECT_TRUE(journal.empty());
}

TEST_F(ObservableTest, ObserversAreCalledInRegistrationOrderWithTheData) {
    char data[] = "db";
    registry.addObserver(&a, "rule change", &Recorder::update);
    registry.addObserver(&b, "rule change", &Recorder::update);
    // A duplicate registration is kept rather than merged, so A appears twice. C is on another
    // topic and is never called.
    registry.addObserver(&a, "rule change", &Recorder::update); // twice registered, twice called
    registry.addObserver(&c, "role change", &Recorder::update);
    EXPECT_TRUE(registry.notifyObservers("rule change", data));
    EXPECT_EQ(journal, (std::vector<std::string>{"A:db", "B:db", "A:db"}));
}

TEST_F(ObservableTest, AFailingObserverIsLoggedAndTheOthersAreStillCalled) {
    ErrorCapture errors;
    a.fail = true;
    registry.addObserver(&a, "user change", &Recorder::update);
    registry.addObserver(&b, "user change", &Recorder::update);
    // The call returns false because A threw, yet B still runs after A. The logged line names the
    // topic and the exception class.
    EXPECT_FALSE(registry.notifyObservers("user change", nullptr));
    EXPECT_EQ(journal, (std::vector<std::string>{"A:-", "B:-"}));
    EXPECT_EQ(errors.text(), "Observable: notification for key 'user change' failed -- IOException: A cannot reload\n");
}

TEST_F(ObservableTest, RemovalTakesEveryRegistrationOfTheObserver) {
    for (const char *topic : {"host change", "hostgroup change", "user change"}) {
        registry.addObserver(&a, topic, &Recorder::update);
        registry.addObserver(&b, topic, &Recorder::update);
    }
    // Trace: A loses all three topics, and B loses only "user change". The unknown topic is a
    // no-op, so B remains on two topics and the journal gets two "B:-" entries.
    registry.removeObserver(&a);
    registry.removeObserverForKey(&b, "user change");
    registry.removeObserverForKey(&b, "no such topic");
    for (const char *topic : {"host change", "hostgroup change", "user change"})
        registry.notifyObservers(topic, nullptr);
    EXPECT_EQ(journal, (std::vector<std::string>{"B:-", "B:-"}));

    journal.clear();
    registry.clear();
    registry.notifyObservers("host change", nullptr);
    EXPECT_TRUE(journal.empty());
}

TEST_F(ObservableTest, ANotificationMayPublishAnotherTopic) {
    // A captureless lambda is needed to convert to the plain function pointer, so the registry is
    // reached through a static pointer instead of a capture.
    static Observable *outer;
    outer = &registry;
    registry.addObserver(&b, "statistics store", &Recorder::update);
    registry.addObserver(
        &a, "message settings change",
        [](void *, void *) { outer->notifyObservers("statistics store", nullptr); });
    // The nested notification of another topic completes inside the outer one, and both succeed.
    EXPECT_TRUE(registry.notifyObservers("message settings change", nullptr));
    EXPECT_EQ(journal, (std::vector<std::string>{"B:-"}));
}

TEST_F(ObservableTest, RefusesMissingArguments) {
    EXPECT_THROW(registry.addObserver(nullptr, "t", &Recorder::update), AssertException);
    EXPECT_THROW(registry.addObserver(&a, nullptr, &Recorder::update), AssertException);
    EXPECT_THROW(registry.addObserver(&a, "t", nullptr), AssertException);
    EXPECT_THROW(registry.notifyObservers(nullptr, nullptr), AssertException);
}

// A registration never waits for a notification that runs: made from an update (which once deadlocked)
// or from another thread while an update is held up, it counts from the next notification on, in
// registration order, and its removal takes it out again.
TEST_F(ObservableTest, ARegistrationDuringANotificationDoesNotWaitForIt) {
    // Adds B to the same topic from inside its own update.
    struct Registering {
        Observable *registry;
        Recorder *late;
        static void update(void *observer, void *) {
            auto *r = static_cast<Registering *>(observer);
            r->registry->addObserver(r->late, "statistics store", &Recorder::update);
        }
    } registering{&registry, &b};
    registry.addObserver(&registering, "statistics store", &Registering::update);
    registry.addObserver(&a, "statistics store", &Recorder::update);
    char first[] = "1", second[] = "2";
    EXPECT_TRUE(registry.notifyObservers("statistics store", first));
    // B was added during this notification, so it is not called until the next one.
    EXPECT_EQ(journal, (std::vector<std::string>{"A:1"}));
    journal.clear();
    // Without this removal, the next notification would register B a second time.
    registry.removeObserver(&registering);
    EXPECT_TRUE(registry.notifyObservers("statistics store", second));
    EXPECT_EQ(journal, (std::vector<std::string>{"A:2", "B:2"}));
    journal.clear();

    // From another thread, while the update holds the notification up until that registration returned.
    std::promise<void> entered, registered;
    // Blocks the notification thread until the main thread's addObserver has returned. If
    // registration waited for the running notification, both threads would wait on each other
    // forever.
    struct Held {
        std::promise<void> *entered;
        std::shared_future<void> registered;
        static void update(void *observer, void *) {
            auto *h = static_cast<Held *>(observer);
            h->entered->set_value();
            h->registered.wait();
        }
    } held{&entered, registered.get_future().share()};
    registry.addObserver(&held, "rule change", &Held::update);
    std::thread notifier([&] { registry.notifyObservers("rule change", nullptr); });
    // Ensures the registration happens while the notification is inside Held's update.
    entered.get_future().wait();
    registry.addObserver(&c, "rule change", &Recorder::update);
    registered.set_value();
    notifier.join();
    EXPECT_TRUE(journal.empty()); // C came after that notification began
    registry.removeObserver(&held);
    EXPECT_TRUE(registry.notifyObservers("rule change", first));
    EXPECT_EQ(journal, (std::vector<std::string>{"C:1"}));
    // Removing by topic takes C out, so the last notification calls nobody.
    registry.removeObserverForKey(&c, "rule change");
    journal.clear();
    EXPECT_TRUE(registry.notifyObservers("rule change", second));
    EXPECT_TRUE(journal.empty());
}
