// Whole-file reads for tests.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace Brimwell::Test {

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace Brimwell::Test
