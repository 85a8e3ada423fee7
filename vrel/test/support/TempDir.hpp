#pragma once
// Test support: a temporary directory removed with everything in it, and whole-file reads and writes.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vrel::test {

/** A fresh directory under /tmp, removed with its contents when the object goes. */
class TempDir {
public:
    TempDir() {
        char name[] = "/tmp/vrel-test-XXXXXX";
        if (!mkdtemp(name))
            throw std::runtime_error("mkdtemp failed");
        path_ = name;
    }
    ~TempDir() {
        nftw(
            path_.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return ::remove(p); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    /** Writes the file of that name in the directory; its path. */
    std::string write(const std::string &name, const std::string &content) const;
    /** The names in the directory (not "." and ".."), sorted: what a program left there. */
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        if (DIR *d = opendir(path_.c_str())) {
            while (dirent *e = readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                    found.push_back(e->d_name);
            closedir(d);
        }
        std::sort(found.begin(), found.end());
        return found;
    }

private:
    std::string path_;
};

inline void writeFile(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::string TempDir::write(const std::string &name, const std::string &content) const {
    std::string path = file(name);
    writeFile(path, content);
    return path;
}

/** How often what stands in text (overlapping ones too): lines of a log, answers in a stream. */
inline size_t occurrences(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

} // namespace vrel::test
