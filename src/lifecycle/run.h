#pragma once

#include <string_view>

#include "platform/logger.h"

namespace quarvel {

// The whole program. Returns only on the quiet ends (-version, -h, a malformed
// command line, no host name, no sender); every other end leaves the process
// from inside with its own status.
int Run(std::string_view version, int argc, char** argv);

// The sender's logger: "sender: " before each entry, standard output or, with
// -log, its own second handle on the log file. Written only by start-up
// before serving starts; the logger serialises its entries itself.
platform::Logger& SenderLogger();

// The version line(s) -version prints; with `debug` a second line names the
// compiler that built the program.
std::string VersionText(std::string_view version, bool debug);

}  // namespace quarvel
