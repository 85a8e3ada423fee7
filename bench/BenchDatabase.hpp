#pragma once
// Bench support: a SQLite file of the shipped schema in a temporary folder of its own (removed at the
// end), and SQL run on it through the native client, for the benchmarks of the engine's own code.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace bench {

/** Runs sql; a failure ends the program with the bench's name and the error. */
inline void exec(const char *program, sqlite3 *db, const char *sql) {
    char *error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        fprintf(stderr, "%s: %s\n", program, error ? error : "sqlite3_exec failed");
        exit(1);
    }
}

class ShippedDatabase {
public:
    explicit ShippedDatabase(const char *program)
        : dir(std::filesystem::temp_directory_path() / (std::string(program) + "-" + std::to_string(getpid()))),
          path(dir + "/corvan.db") {
        std::filesystem::create_directories(dir);
        // Not __FILE__: a compiler cache may make it relative to the build folder.
        std::filesystem::path schema = std::filesystem::path(CORVAN_SOURCE_DIR) / "home/db/sqlite.sql";
        std::ifstream in(schema);
        if (!in) {
            fprintf(stderr, "%s: cannot read %s\n", program, schema.c_str());
            exit(1);
        }
        std::stringstream text;
        text << in.rdbuf();
        sqlite3 *db;
        sqlite3_open(path.c_str(), &db);
        exec(program, db, text.str().c_str());
        sqlite3_close(db);
    }
    ~ShippedDatabase() { std::filesystem::remove_all(dir); }
    ShippedDatabase(const ShippedDatabase &) = delete;
    ShippedDatabase &operator=(const ShippedDatabase &) = delete;

    const std::string dir, path;
};

} // namespace bench
