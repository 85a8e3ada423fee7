#pragma once
// The server program: main wires the whole system together. It prepares the process
// container, reads the command line, bootstraps the container from server.xml, checks the prerequisites
// and the database, creates the process-wide services and the background tasks, registers every
// servlet on its URL pattern, runs the container until a stop signal and then takes everything down in
// a fixed order. Every step runs on the main thread, which becomes the reactor thread.
#include <string>
#include <vector>

#include "descriptions/Codes.hpp"

namespace corvan::Corvan {

/** The server's version, shown by -v, in the Server header and in the schema refusals. */
inline constexpr const char *Version = ProductVersion;
/** The only database schema version the server runs on. */
inline constexpr int SchemaVersion = 26;

/**
 * Refuses a database whose settings row has a schema version other than SchemaVersion; a table
 * without a row passes. SQLException without a connection, AssertException for a wrong version or a
 * failing query.
 */
void checkDatabaseSchema();

/** Every URL pattern that start-up maps in the default context: each servlet's own, then the second
 *  patterns (the "/api/2/" twins and the wizard's next page). */
std::vector<std::string> interfacePatterns();

/** The program: returns 0 after a clean stop; refusals end the process with status 1. */
int main(int argc, char **argv);

} // namespace corvan::Corvan
