#include "values/Pagination.hpp"

#include <climits>

#include "exceptions/Exception.hpp"
#include "http/HttpRequest.hpp"
#include "io/OutputStream.hpp"
#include "util/Str.hpp"

namespace corvan {

namespace {

/** The parameter's leading digits, the default when it is absent or empty; invalid below least. */
int parameter(const Pagination::Parameters &parameters, const char *name, const char *invalid, int defaultValue,
              int least) {
    const char *text = parameters(name);
    if (!text || !*text)
        return defaultValue;
    int value = vrel::Str::parseInt(text);
    if (value < least)
        THROW(vrel::ServletException, invalid, text);
    return value;
}

} // namespace

void Pagination::get(const vrel::HttpRequest &req, int defaultPageSize, int defaultStartIndex) {
    get([&req](const char *name) { return req.getParameter("%s", name); }, defaultPageSize, defaultStartIndex);
}

void Pagination::get(const Parameters &parameters, int defaultPageSize, int defaultStartIndex) {
    VREL_ASSERT(parameters);
    *this = Pagination();
    pageSize = parameter(parameters, "results", "Invalid 'results' parameter: %s", defaultPageSize, 1);
    startIndex = parameter(parameters, "startindex", "Invalid 'startindex' parameter: %s", defaultStartIndex, 0);
    // A page that would end beyond the largest int ends there instead of wrapping to a negative index.
    long long end = static_cast<long long>(startIndex) + pageSize;
    endIndex = end > INT_MAX ? INT_MAX : static_cast<int>(end);
    totalRecords = 0;
    recordsReturned = 0;
}

void Pagination::print(vrel::OutputStream &out) const {
    out.print("\"pageSize\":%d,\"recordsReturned\":%d,\"totalRecords\":%d,\"startIndex\":%d", pageSize,
              recordsReturned, totalRecords, startIndex);
}

} // namespace corvan
