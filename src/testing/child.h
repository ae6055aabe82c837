// Running test code in a forked child, and looking at an SQLite file from a connection of
// the test's own.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace qv::test {

// Runs fn in a forked child and returns the text it produced, or "child failed" when it
// did not exit normally. The child leaves through _exit, so nothing of the parent's state
// is torn down twice. The parent must hold no open connection to the files fn uses.
std::string inChild(const std::function<std::string()>& fn);

// The rows of a query run on a separate connection, each row's columns joined with "|".
// A failure gives one row "error: <message>".
std::vector<std::string> query(const std::string& dbPath, const std::string& sql);

}  // namespace qv::test
