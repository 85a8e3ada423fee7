// The alerts page keeps up with what is done on it, in a real browser (alertspage.mjs over browser.mjs):
// alert services added, renamed and deleted in their section are offered, renamed and withdrawn in the
// open rule editor, what was picked staying picked; a user added in another tab is offered when the
// editor's action turns to mail; and adding a mail server, an XMPP server or an alert service, or saving
// one, says so by the form. corvan runs on SQLite with the shipped docroot and no alert service, mail
// server or user but the built-in ones; what the page saved is read back from the database here.
// Screenshots under browser-artefacts/alerts-page.
#include <gtest/gtest.h>

#include <string>

#include "ShippedPages.hpp"

namespace corvan::test {
namespace {

class AlertsPage : public ShippedPages {
protected:
    void SetUp() override {
        ShippedPages::SetUp();
        if (!home || HasFatalFailure())
            return;
        home->start();
    }
};

TEST_P(AlertsPage, FollowsWhatIsDoneOnIt) {
    if (!home)
        return;
    walkAsAdministrator("alertspage.mjs", "alerts-page");
    // The rule names the renamed service and the user added in the other tab, by id.
    long long service = value("SELECT id FROM alertservice WHERE name='Pager renamed'");
    long long dora = value("SELECT id FROM users WHERE uname='dora'");
    EXPECT_GT(service, 0);
    EXPECT_GT(dora, 0);
    EXPECT_EQ(column("SELECT name FROM alertservice ORDER BY name"), "Pager renamed");
    EXPECT_EQ(column("SELECT actionrow.action || ':' || actionrowtarget.target FROM rule, actionrow, actionrowtarget "
                     "WHERE rule.description='page the on-call' AND actionrow.ruleid=rule.id AND "
                     "actionrowtarget.actionrowid=actionrow.id ORDER BY actionrow.action"),
              "0:" + std::to_string(dora) + ",5:" + std::to_string(service));
    EXPECT_EQ(column("SELECT hostname FROM mailserver"), "mail.example.org");
    EXPECT_EQ(column("SELECT hostname FROM jabberserver"), "xmpp.example.org");
}

INSTANTIATE_TEST_SUITE_P(Sqlite, AlertsPage, ::testing::Values("sqlite"));

} // namespace
} // namespace corvan::test
