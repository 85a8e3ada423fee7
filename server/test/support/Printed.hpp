#pragma once
// Test support: what a print to an output stream wrote, through a temporary file.
#include <cstdio>
#include <string>

#include "io/OutputStream.hpp"

namespace corvan::test {

template <class Print>
std::string printed(Print &&print) {
    FILE *file = tmpfile();
    {
        vrel::OutputStream out(fileno(file));
        print(out);
        out.flush();
    }
    std::string text;
    rewind(file);
    for (int c; (c = fgetc(file)) != EOF;)
        text += static_cast<char>(c);
    fclose(file);
    return text;
}

} // namespace corvan::test
