#pragma once
// The sorting parameters of the JSON API's list requests ("sort", "dir") and the sorting members of a
// list answer. Each servlet maps its own sort words to its own field codes and back.
#include "values/Pagination.hpp"

namespace corvan {

enum SortDirection : int { SortDirection_Ascending = 0, SortDirection_Descending = 1 };

struct Sort {
    using ParseField = int (*)(const char *word);
    using DescribeField = const char *(*)(int field);

    int field = 0;
    int direction = SortDirection_Ascending;

    /** "sort" through the servlet's parse function (default when absent or empty); "dir" by its first
     *  character, a or A ascending, d or D descending (default when absent or empty), anything else
     *  raises ServletException. */
    void get(const vrel::HttpRequest &req, ParseField parseSortField, int defaultField, int defaultDirection);
    void get(const Pagination::Parameters &parameters, ParseField parseSortField, int defaultField,
             int defaultDirection);

    /** "sort":"<word>","dir":"asc" or "desc". */
    void print(vrel::OutputStream &out, DescribeField describeSortField) const;

    /** "asc" for 0, "desc" for 1; another value raises AssertException. */
    static const char *directionDescription(int id);

    /** The field whose letter in letters is word's first letter, upper or lower case; another raises
     *  ServletException "Invalid 'sort' parameter value: %s". */
    static int fieldOfLetter(const char *word, const char *letters);
    /** names[id]; an id outside the count raises AssertException. */
    static const char *fieldName(const char *const *names, int count, int id);
};

} // namespace corvan
