#pragma once
// The "Auth" filter every context starts with: the place where the context's security constraints,
// CSRF protection and logins are enforced before any other filter or servlet runs.
#include <memory>

namespace vrel {

class ConnectorView;
class Filter;

/** A new filter named "Auth"; the connector view must outlive it. */
std::unique_ptr<Filter> CreateAuthFilter(const ConnectorView &connector);

} // namespace vrel
