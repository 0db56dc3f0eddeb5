#include "util/build_info.h"

// Written at every build by gen_build_info.cmake, and only when its text
// changes, so a new commit recompiles this one file and nothing else.
#include "build_info.inc"

namespace tallyrig {

std::string_view BuildVersion() { return kBuildVersionText; }
std::string_view BuildCommit() { return kBuildCommitText; }
std::string_view BuildType() { return kBuildTypeText; }

}  // namespace tallyrig
