#pragma once

#include <string_view>

namespace quarvel {

// The whole program. Returns (status 0) only on the quiet ends; every other
// end leaves the process from inside.
int Run(std::string_view version, int argc, char** argv);

}  // namespace quarvel
