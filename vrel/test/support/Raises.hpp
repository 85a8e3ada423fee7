#pragma once
// Test support: what a call raises. raises<Kind>(call, text) is the check that the call raises exactly
// that kind with that message; raised<Kind>(call) is the message itself, for checks on a part of it.
// Another kind passes through raised to the test, which then fails with it.
#include <gtest/gtest.h>

#include <cstring>
#include <exception>
#include <string>

/** The message of the Kind the call raises, or "(nothing raised)". */
template <class Kind, class F>
std::string raised(F &&call) {
    try {
        call();
    } catch (const Kind &e) {
        return e.message();
    }
    return "(nothing raised)";
}

/** The call raises Kind with exactly this message. */
template <class Kind, class F>
::testing::AssertionResult raises(F &&call, const char *message) {
    try {
        call();
    } catch (const Kind &e) {
        if (strcmp(e.message(), message) == 0)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "raised \"" << e.message() << "\", expected \"" << message << "\"";
    } catch (const std::exception &e) {
        return ::testing::AssertionFailure() << "raised another kind: " << e.what();
    }
    return ::testing::AssertionFailure() << "raised nothing, expected \"" << message << "\"";
}
