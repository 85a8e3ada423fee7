#pragma once
// The "Auth" filter every context starts with: the place where the context's security constraints,
// CSRF protection and logins are enforced before any other filter or servlet runs.
#include <memory>

namespace vrel {

class Filter;

/** A new filter named "Auth". */
std::unique_ptr<Filter> CreateAuthFilter();

} // namespace vrel
