#pragma once
// The process-wide default deployment descriptor, conf/web.xml of the home: default MIME types and
// welcome files for every context. The build reads it once at start-up; servlet contexts fall back
// on it for what their own web.xml does not declare.
#include "util/List.hpp"

namespace vrel::Config {

/** Makes the default descriptor's state once. */
void init();
/** Frees it. */
void destroy();

/** Reads the default descriptor at path; ConfigException when it cannot be read or is malformed. */
void parseDeploy(const char *path);

/** Adds the base name of name, lower-cased. */
void addWelcomeFile(const char *name);
/** The default welcome files in file order; empty before init. */
const List<const char> &getWelcomeFiles();
/** Maps extension to type, both lower-cased. */
void addMimeType(const char *extension, const char *type);
/** The type for the extension of the path's last segment, taken as it is; null when none. */
const char *getMimeType(const char *path);

} // namespace vrel::Config
