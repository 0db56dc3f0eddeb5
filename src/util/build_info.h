// What was built: the release version, the source commit and the CMake build
// type, fixed when the program was built. The commit is "unknown" when the
// sources were not a git checkout; "-dirty" follows it when they held
// uncommitted changes.
#pragma once

#include <string_view>

namespace tallyrig {

std::string_view BuildVersion();
std::string_view BuildCommit();
std::string_view BuildType();

}  // namespace tallyrig
