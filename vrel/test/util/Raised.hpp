#pragma once
// Test helper: the message of the exception of kind Kind that a call raises, or "(nothing raised)".
#include <string>

template <class Kind, class F>
std::string raised(F &&call) {
    try {
        call();
    } catch (const Kind &e) {
        return e.message();
    }
    return "(nothing raised)";
}
