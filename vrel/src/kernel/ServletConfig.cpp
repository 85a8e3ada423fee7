/*
 * Stores a servlet's name, context and init parameters. Each parameter string is kept as a
 * std::string in a deque, which keeps existing elements in place when more are appended, so the
 * pointers held by the map stay valid.
 */
#include "kernel/ServletConfig.hpp"

#include "exceptions/Exception.hpp"

namespace vrel {

void ServletConfig::setServletContext(ServletContext *servletContext) {
    VREL_ASSERT(servletContext);
    servletContext_ = servletContext;
}

// A null name is stored as the empty string, so getServletName never returns null.
void ServletConfig::setServletName(const char *name) { name_ = name ? name : ""; }

const char *ServletConfig::keep(const char *text) {
    if (!text)
        return nullptr;
    // A null value stays null instead of being copied.
    return texts_.emplace_back(text).c_str();
}

void ServletConfig::setInitParameter(const char *name, const char *value) {
    VREL_ASSERT(name);
    const char *key = parameters_.has(name) ? nullptr : keep(name);
    // A known name keeps its first stored copy as the key; only the value is new.
    parameters_.put(key ? key : name, keep(value));
}

const char *ServletConfig::getInitParameter(const char *name) const noexcept { return parameters_.get(name); }

const std::vector<const char *> &ServletConfig::getInitParameterNames() {
    if (!namesMade_) {
        names_ = parameters_.keys();
        namesMade_ = true;
    }
    return names_;
}

} // namespace vrel
