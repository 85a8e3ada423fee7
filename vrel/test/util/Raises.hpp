/*
 * raises is a gtest predicate: it returns success only when the call throws Kind with exactly the
 * given message. A different message, an exception of another std::exception kind, or no exception
 * at all each give a failure that says what happened instead.
 */
#pragma once
// Test helper: the call raises exactly the exception kind, with this message.
#include <gtest/gtest.h>

#include <cstring>

template <class Kind, class F> ::testing::AssertionResult raises(F &&call, const char *message) {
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
