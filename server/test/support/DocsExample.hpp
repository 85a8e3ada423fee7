// What the tests read of the docs: the fenced blocks of a markdown text, and the example report of
// docs/agent-reports.md as an operator saves it.
#pragma once

#include <string>
#include <vector>

#include "support/CorvanHome.hpp"

namespace corvan::test {

/** The fenced blocks of a markdown text whose opening fence names the language, in order. */
inline std::vector<std::string> markdownBlocks(const std::string &text, const std::string &language) {
    std::vector<std::string> found;
    std::string fence = "```" + language + "\n";
    for (size_t at = text.find(fence); at != std::string::npos; at = text.find(fence, at)) {
        at += fence.size();
        size_t end = text.find("```", at);
        if (end == std::string::npos)
            break;
        found.push_back(text.substr(at, end - at));
        at = end + 3;
    }
    return found;
}

/** The one example report of docs/agent-reports.md (agent id "5f0c3e9a2b7d41c8"): no credentials, no
 *  address of the agent's web interface. Empty when the doc has none. */
inline std::string docsExampleReport() {
    std::vector<std::string> reports = markdownBlocks(readFile(source("docs/agent-reports.md")), "xml");
    return reports.empty() ? "" : reports[0];
}

/** The agent id of the docs' example report. */
inline constexpr const char *DocsExampleAgent = "5f0c3e9a2b7d41c8";

} // namespace corvan::test
