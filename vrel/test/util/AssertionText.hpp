#pragma once
// For tests: the message of the AssertException a call raises.
#include <string>

#include "exceptions/Exception.hpp"

template <class F>
std::string assertionOf(F &&call) {
    try {
        call();
    } catch (const vrel::AssertException &e) {
        return e.message();
    }
    return "(nothing raised)";
}
