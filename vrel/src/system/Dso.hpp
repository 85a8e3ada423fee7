#pragma once
// Servlets from shared objects: opens a ".clazz" file and fills a wrapper's slots from its C symbols
// "init", "destroy", "doDelete", "doGet", "doHead", "doPost", "doPut", "doTrace" and "doOptions".
// The servlet loader is its only user.
#include <memory>

namespace vrel {

class Wrapper;

namespace Dso {

/** A new servlet named name from the file at path, or null (logged, unless the file is simply not there). */
std::unique_ptr<Wrapper> load(const char *path, const char *name);
/** Closes the servlet's shared object and empties its slots; false (logged) when closing failed. */
bool unLoad(Wrapper *servlet);
/** Closes and opens the file again in the same wrapper; the wrapper, or null when it could not be
 *  loaded again (it is then unusable and the caller disposes of it). */
Wrapper *reLoad(Wrapper *servlet);

} // namespace Dso

} // namespace vrel
