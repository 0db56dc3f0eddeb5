// Test entry: re-executes the test binary inside a private network namespace
// with only loopback up, so listening sockets never reach the host network.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (!std::getenv("TALLYRIG_NETNS") && ::geteuid() == 0 && ::access("/usr/bin/unshare", X_OK) == 0) {
    ::setenv("TALLYRIG_NETNS", "1", 1);
    std::vector<std::string> args = {"unshare", "-n", "sh", "-c", "ip link set lo up && exec \"$0\" \"$@\""};
    for (int i = 0; i < argc; i++) args.emplace_back(argv[i]);
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    ::execv("/usr/bin/unshare", cargs.data());
    return 127;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
