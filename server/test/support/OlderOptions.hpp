#pragma once
// Test support: the option rows of alert programs as a server wrote them before they had ids, and as a
// database came to keep them apart from the order they were written in, each dialect its own way: on
// PostgreSQL a row updated (its new version goes to the end), a vacuum, and actions saved again whose
// rows take the room the vacuum freed; on SQLite rows whose rowids were changed; on MariaDB a table
// rebuilt in another order (which gives its rows new hidden row ids) and actions saved again after it.
// The order such a server read an action's options in is that of its own query, kept here verbatim.
#include <functional>
#include <string>
#include <vector>

namespace corvan::test {

struct OlderOptions {
    /** An action's pairs as the editor gave them: of the two with one name the later was meant to win. */
    static inline const std::vector<std::string> Pairs = {"A=early", "B=1", "A=late"};

    /** What the older server ran to read an action's options (no order asked for). */
    static std::string readBefore(long long action) {
        return "SELECT value FROM actionrowoption WHERE actionrowid=" + std::to_string(action);
    }

    /** Writes the pairs of each action, one row each without an id, then moves rows about as the
     *  dialect's database does. */
    static void write(const std::string &dialect, const std::vector<long long> &actions,
                      const std::function<void(const std::string &)> &execute) {
        auto save = [&](long long action) {
            execute("DELETE FROM actionrowoption WHERE actionrowid=" + std::to_string(action));
            for (const std::string &pair : Pairs)
                execute("INSERT INTO actionrowoption (actionrowid, name, value) VALUES (" + std::to_string(action) +
                        ", 'environment', '" + pair + "')");
        };
        auto where = [](long long action, const char *value) {
            return " WHERE actionrowid=" + std::to_string(action) + " AND value='" + value + "'";
        };
        for (long long action : actions)
            save(action);
        if (dialect == "postgresql") {
            for (size_t i = 0; i < actions.size(); i += 2)
                execute("UPDATE actionrowoption SET value=value" + where(actions[i], "A=early"));
            execute("VACUUM actionrowoption");
            for (size_t i = 0; i < actions.size(); i += 3)
                save(actions[i]);
            for (size_t i = 1; i < actions.size(); i += 4)
                execute("UPDATE actionrowoption SET value=value" + where(actions[i], "B=1"));
        } else if (dialect == "sqlite") {
            for (size_t i = 0; i < actions.size(); i += 2)
                execute("UPDATE actionrowoption SET rowid=rowid+100000" + where(actions[i], "A=early"));
            for (size_t i = 0; i < actions.size(); i += 3)
                execute("UPDATE actionrowoption SET rowid=-rowid" + where(actions[i], "A=late"));
        } else {
            execute("ALTER TABLE actionrowoption ORDER BY value DESC");
            for (size_t i = 0; i < actions.size(); i += 3)
                save(actions[i]);
        }
    }

    /** The value of name that a program got from the pairs in this order: the last one. */
    static std::string winner(const std::string &pairs, const std::string &name) {
        std::string found;
        size_t at = 0;
        while (at <= pairs.size()) {
            size_t end = pairs.find(',', at);
            std::string pair = pairs.substr(at, end == std::string::npos ? std::string::npos : end - at);
            if (pair.rfind(name + "=", 0) == 0)
                found = pair.substr(name.size() + 1);
            if (end == std::string::npos)
                break;
            at = end + 1;
        }
        return found;
    }
};

} // namespace corvan::test
