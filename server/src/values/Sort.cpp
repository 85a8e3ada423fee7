/*
 * Reads the "sort" and "dir" request parameters into a Sort and writes them back as JSON members.
 * The request overload wraps getParameter in a lookup and forwards to the lookup overload, so both
 * take one path. The servlet's own parse and describe functions map between sort words and its
 * field codes; fieldOfLetter and fieldName are static helpers for mapping by letter or by a name
 * table.
 */
#include "values/Sort.hpp"

#include <cctype>
#include <cstring>

#include "exceptions/Exception.hpp"
#include "http/HttpRequest.hpp"
#include "io/OutputStream.hpp"

namespace corvan {

void Sort::get(const vrel::HttpRequest &req, ParseField parseSortField, int defaultField, int defaultDirection) {
    get([&req](const char *name) { return req.getParameter("%s", name); }, parseSortField, defaultField,
        defaultDirection);
}

void Sort::get(const Pagination::Parameters &parameters, ParseField parseSortField, int defaultField,
               int defaultDirection) {
    VREL_ASSERT(parameters);
    VREL_ASSERT(parseSortField);
    const char *sort = parameters("sort");
    // An absent or empty "sort" takes defaultField without calling the parse function, which
    // otherwise decides the field and may throw.
    field = sort && *sort ? parseSortField(sort) : defaultField;
    const char *dir = parameters("dir");
    if (!dir || !*dir) {
        direction = defaultDirection;
        return;
    }
    // Only the first character counts: "desc", "Down" and "d" all give descending.
    switch (*dir) {
    case 'a':
    case 'A': direction = SortDirection_Ascending; break;
    case 'd':
    case 'D': direction = SortDirection_Descending; break;
    default: THROW(vrel::ServletException, "Invalid 'dir' parameter value: %s", dir);
    }
}

void Sort::print(vrel::OutputStream &out, DescribeField describeSortField) const {
    VREL_ASSERT(describeSortField);
    const char *dir = directionDescription(direction);
    const char *word = describeSortField(field);
    // A null word from the describe function prints as "" rather than reaching the format as null.
    out.print("\"sort\":\"%s\",\"dir\":\"%s\"", word ? word : "", dir);
}

const char *Sort::directionDescription(int id) {
    VREL_ASSERT(id >= 0 && id <= 1);
    return id == SortDirection_Ascending ? "asc" : "desc";
}

int Sort::fieldOfLetter(const char *word, const char *letters) {
    // An empty word matches nothing. Otherwise the field is the index of the word's upper-cased
    // first letter in letters: "name" with letters "HN" gives 1. Only upper-case letters in
    // letters can match.
    const char *at = *word ? strchr(letters, toupper(static_cast<unsigned char>(*word))) : nullptr;
    if (!at)
        THROW(vrel::ServletException, "Invalid 'sort' parameter value: %s", word);
    return static_cast<int>(at - letters);
}

const char *Sort::fieldName(const char *const *names, int count, int id) {
    // The check comes before the read, so no id outside 0 to count-1 reads past names.
    if (!(id >= 0 && id < count))
        THROW_PLAIN(vrel::AssertException, "id >= 0 && id < ARRAY_SIZE(description)");
    return names[id];
}

} // namespace corvan
