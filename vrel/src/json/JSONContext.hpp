#pragma once
// The state of one JSON::parse shared by the generated scanner and parser: the caller's element, the
// scanner with its copy of the text, the position, and the first failure, kept until the generated code
// has returned and then raised.
#include "exceptions/Boundary.hpp"
#include "json/JSON.hpp"

union JSON_STYPE;
struct JSON_LTYPE;

namespace vrel {

class JSONContext {
public:
    JSONContext(const char *json, JSONElement *element);
    ~JSONContext();
    JSONContext(const JSONContext &) = delete;
    JSONContext &operator=(const JSONContext &) = delete;

    /** The next token with its value and location; a failure is kept and reported as the error token. */
    int next(JSON_STYPE *value, JSON_LTYPE *location) noexcept;

    /** Keeps AssertException "JSON error at line %d, column %d -- " followed by the formatted detail. */
    void fail(int line, int column, const char *format, ...) noexcept __attribute__((format(printf, 4, 5)));

    JSONElement *element_;
    int line_ = 1;
    int column_ = 1;
    /** The first failure of the scanner, the parser or the handler. */
    Boundary boundary_;

private:
    void *scanner_ = nullptr;
};

} // namespace vrel
