#pragma once
// The paging parameters of the JSON API's list requests ("results", "startindex") and the paging
// members of a list answer. The caller owns the record, usually on its stack.
#include <functional>

namespace vrel {
class HttpRequest;
class OutputStream;
} // namespace vrel

namespace corvan {

struct Pagination {
    /** A request parameter by name, null when absent: how get reads the request. */
    using Parameters = std::function<const char *(const char *name)>;

    int pageSize = -1;
    int startIndex = -1;
    int endIndex = -1; // the first index after the page
    int totalRecords = 0; // filled by the servlet while it lists
    int recordsReturned = 0;

    /** Reads "results" and "startindex" (defaults when absent or empty) and sets the first three fields;
     *  zeroes the last two. Raises ServletException for results below 1 or startindex below 0 and
     *  NumberFormatException for a value without leading digits. */
    void get(const vrel::HttpRequest &req, int defaultPageSize, int defaultStartIndex);
    void get(const Parameters &parameters, int defaultPageSize, int defaultStartIndex);

    /** "pageSize":..,"recordsReturned":..,"totalRecords":..,"startIndex":.. without braces. */
    void print(vrel::OutputStream &out) const;
};

} // namespace corvan
