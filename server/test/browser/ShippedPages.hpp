// The fixture of the browser tests: a corvan home with the shipped pages (docroot) over the stand-ins
// that the interface's other tests use, a folder for each walk's screenshots, and the run of a walk
// (a node script beside this file, on browser.mjs) whose output the test prints.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "support/InterfaceServer.hpp"

namespace corvan::test {

/** A home with the shipped pages over the stand-ins that the interface's other tests use. */
class ShippedPages : public InterfaceServer {
protected:
    void SetUp() override {
        InterfaceServer::SetUp();
        if (!home)
            return;
        std::string out;
        ASSERT_EQ(run(home->home, {"cp", "-R", source("home/docroot") + "/.", home->home.file("docroot")}, &out), 0) << out;
    }
    /** A fresh folder for the screenshots under browser-artefacts/NAME in the test's build folder. */
    static std::string artefacts(const std::string &name) {
        std::string folder = (std::filesystem::current_path() / "browser-artefacts" / name).string();
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        return folder;
    }
    /**
     * Runs the walk SCRIPT (a file beside this one) with node and ARGS, prints its output and answers its
     * exit status; the output, with the server's, is in the failure message of a test that checks it.
     */
    int walk(const std::string &script, const std::vector<std::string> &args, std::string *out) {
        std::vector<std::string> argv = {"node", std::string(TEST_SOURCE_DIR) + "/" + script};
        argv.insert(argv.end(), args.begin(), args.end());
        int rc = run(home->home, argv, out);
        std::cout << *out;
        return rc;
    }
    /** Runs a walk given BASE ADMIN PASSWORD ARTEFACTS PROFILE (a fresh one); a failed walk fails the test. */
    void walkAsAdministrator(const std::string &script, const std::string &name) {
        vrel::test::TempDir profile;
        std::string out;
        int rc = walk(script, {home->url(""), Admin, Password, artefacts(name), profile.path()}, &out);
        EXPECT_EQ(rc, 0) << out << "\nserver:\n" << home->output();
    }
};

} // namespace corvan::test
