// Golden files: expected outputs kept under testdata/golden/, compared whole.
// QV_UPDATE_GOLDEN=1 in the environment rewrites them from what the test produced.
#pragma once

#include <string>

namespace qv::test {

// The whole file at path as text ("" when it cannot be read).
std::string readText(const std::string& path);

// The golden file testdata/golden/<name>, which ends in one newline after the text.
std::string golden(const std::string& name);

// Compares text with the golden file <name> (a test failure names the file);
// QV_UPDATE_GOLDEN=1 rewrites the file instead.
void expectGolden(const std::string& name, const std::string& text);

}  // namespace qv::test
