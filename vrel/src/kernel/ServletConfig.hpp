#pragma once
// The configuration a servlet's init function receives: its name, its init parameters (from web.xml
// or from the program that made it) and the servlet context it runs in. Each Wrapper owns one; the
// request carries the serving servlet's for filters and servlets to read.
#include <deque>
#include <string>
#include <vector>

#include "util/Map.hpp"

namespace vrel {

class ServletContext;

class ServletConfig {
public:
    ServletConfig() = default;
    ServletConfig(const ServletConfig &) = delete;
    ServletConfig &operator=(const ServletConfig &) = delete;

    void setServletContext(ServletContext *servletContext);
    ServletContext *getServletContext() const noexcept { return servletContext_; }
    void setServletName(const char *name);
    const char *getServletName() const noexcept { return name_.c_str(); }

    /** Adds copies of name and value; a name may have several values. */
    void setInitParameter(const char *name, const char *value);
    /** The newest value of name, or null. */
    const char *getInitParameter(const char *name) const noexcept;
    /** The names as they were at the first call: the list is made once and then kept. */
    const std::vector<const char *> &getInitParameterNames();

private:
    const char *keep(const char *text);

    Map<const char> parameters_;
    std::deque<std::string> texts_; // the copies the map points into
    std::string name_;
    bool namesMade_ = false;
    std::vector<const char *> names_;
    ServletContext *servletContext_ = nullptr;
};

} // namespace vrel
