#pragma once
// JSON answers read by a parser that is not ours: python3's json module parses the text and prints it
// flattened, one value a line, under paths like "/records/0/hostname"; an array's length is under
// "<path>/#" and an object's member count under "<path>/{}". Strings travel as the hex of their UTF-8
// bytes, so quotes, backslashes and control bytes come back exactly.
#include <map>
#include <string>
#include <unistd.h>

#include "support/TempDir.hpp"
#include "support/TestSupport.hpp"

namespace corvan::test {

class JsonText {
public:
    /** Parses text; ok() is false, and error() says why, when python3 refuses it. */
    JsonText(const vrel::test::TempDir &dir, const std::string &text) {
        static const char *const Script = R"(import json, sys
def walk(p, v):
    if isinstance(v, dict):
        print(p + '/{}\t' + str(len(v)))
        for k, x in v.items():
            walk(p + '/' + k, x)
    elif isinstance(v, list):
        print(p + '/#\t' + str(len(v)))
        for i, x in enumerate(v):
            walk(p + '/' + str(i), x)
    elif isinstance(v, str):
        print(p + '\ts' + v.encode('utf-8', 'surrogatepass').hex())
    elif isinstance(v, bool):
        print(p + '\tb' + ('true' if v else 'false'))
    elif v is None:
        print(p + '\tnull')
    else:
        print(p + '\tn' + repr(v))
try:
    value = json.loads(open(sys.argv[1], 'rb').read().decode('utf-8'))
except Exception as e:
    print('!\t' + str(e).replace('\n', ' '))
    sys.exit(0)
walk('', value)
)";
        vrel::test::writeFile(dir.file("jsontext.py"), Script);
        vrel::test::writeFile(dir.file("json.in"), text);
        std::string out;
        // The system's interpreter without its site set-up: a version manager's shim costs more than the parse.
        static const std::string Python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
        vrel::test::run({Python, "-S", dir.file("jsontext.py"), dir.file("json.in")}, dir.file("json.out"), &out);
        for (size_t at = 0; at < out.size();) {
            size_t end = out.find('\n', at);
            if (end == std::string::npos)
                end = out.size();
            std::string line = out.substr(at, end - at);
            size_t tab = line.find('\t');
            if (tab != std::string::npos)
                values_[line.substr(0, tab)] = line.substr(tab + 1);
            at = end + 1;
        }
        if (values_.empty())
            values_["!"] = "no output: " + out;
    }

    bool ok() const { return !values_.count("!"); }
    std::string error() const { return ok() ? "" : values_.at("!"); }
    bool has(const std::string &path) const { return values_.count(path) > 0; }
    /** The string at path; "<missing>" or "<not a string>" otherwise. */
    std::string str(const std::string &path) const {
        auto it = values_.find(path);
        if (it == values_.end())
            return "<missing>";
        if (it->second.empty() || it->second[0] != 's')
            return "<not a string>";
        std::string bytes;
        for (size_t i = 1; i + 1 < it->second.size(); i += 2)
            bytes += static_cast<char>(std::stoi(it->second.substr(i, 2), nullptr, 16));
        return bytes;
    }
    /** The number at path, or -12345 when there is none (null included). */
    double num(const std::string &path) const {
        auto it = values_.find(path);
        return it != values_.end() && !it->second.empty() && it->second[0] == 'n' && it->second != "null"
                   ? std::stod(it->second.substr(1))
                   : -12345;
    }
    /** The raw form: "btrue", "null", ... */
    std::string raw(const std::string &path) const {
        auto it = values_.find(path);
        return it == values_.end() ? "<missing>" : it->second;
    }
    /** Length of the array at path, -1 when there is none. */
    int size(const std::string &path) const {
        auto it = values_.find(path + "/#");
        return it == values_.end() ? -1 : std::stoi(it->second);
    }

private:
    std::map<std::string, std::string> values_;
};

} // namespace corvan::test
