// Measures an idle daemon: time from exec to "[daemon] All systems online"
// and peak resident memory, over several runs. Run it inside a private
// network namespace (scripts/bench-startup does that):
//   startup_bench <tallyrigd> [runs]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

// Starts the given program repeatedly under a throwaway HOME and times each start by watching its
// stderr through a pipe. A run stops the clock when the ready line appears, then sends SIGTERM,
// drains the pipe and reaps the child for its memory figure. HOME and the config are set up before
// the loop, so all runs share them through environ. The samples are sorted only after the last
// run.
extern char** environ;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <tallyrigd> [runs]\n", argv[0]);
    return 2;
  }
  int runs = argc > 2 ? std::atoi(argv[2]) : 15;
  char tmpl[] = "/tmp/tallyrig-bench.XXXXXX";
  std::string home = mkdtemp(tmpl);
  setenv("HOME", home.c_str(), 1);
  std::string cfgdir = home + "/.tallyrig";
  mkdir(cfgdir.c_str(), 0700);
  // The temporary stream closes at the end of this statement, so the config is on disk before the
  // first spawn.
  std::ofstream(cfgdir + "/tallyrig.yaml")
      << "gossip:\n  port: 0\n  bootstrap_peers:\napi:\n  port: 0\nheaders:\n  bhs_url: \"http://127.0.0.1:9\"\n"
         "  sync_on_boot: false\nmining:\n  enabled: false\n";

  std::vector<double> ms;
  std::vector<long> rss_kib;
  for (int i = 0; i < runs; i++) {
    int errpipe[2];
    if (pipe(errpipe) != 0) return 1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, errpipe[1], 2);
    posix_spawn_file_actions_addclose(&fa, errpipe[0]);
    char addr_flag[] = "-address";
    char addr[] = "1BoatSLRHtKNngkdXEeobR76b53LETtpyT";
    char* args[] = {argv[1], addr_flag, addr, nullptr};
    pid_t pid;
    auto t0 = std::chrono::steady_clock::now();
    if (posix_spawn(&pid, argv[1], &fa, nullptr, args, environ) != 0) return 1;
    // With the parent's write end closed, read returns 0 once the daemon exits, so a failed start
    // ends the loop instead of hanging it.
    close(errpipe[1]);
    std::string seen;
    char buf[4096];
    bool online = false;
    while (!online) {
      ssize_t n = read(errpipe[0], buf, sizeof(buf));
      if (n <= 0) break;
      seen.append(buf, static_cast<size_t>(n));
      // Searches all text so far, since one read may end in "[daemon] All sys" and the next begin
      // with "tems online".
      online = seen.find("[daemon] All systems online") != std::string::npos;
    }
    auto t1 = std::chrono::steady_clock::now();
    if (!online) {
      std::fprintf(stderr, "daemon did not come online:\n%s\n", seen.c_str());
      return 1;
    }
    kill(pid, SIGTERM);
    // Reads to end of file so that shutdown output can't fill the pipe and block the daemon before
    // wait4.
    while (read(errpipe[0], buf, sizeof(buf)) > 0) {
    }
    close(errpipe[0]);
    int status;
    struct rusage ru;
    // wait4 reports this child's usage alone; ru_maxrss is in KiB on Linux.
    wait4(pid, &status, 0, &ru);
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    rss_kib.push_back(ru.ru_maxrss);
    posix_spawn_file_actions_destroy(&fa);
  }
  std::sort(ms.begin(), ms.end());
  std::sort(rss_kib.begin(), rss_kib.end());
  // The upper middle for even counts: 15 runs take index 7, 4 runs take index 2.
  double median_ms = ms[ms.size() / 2];
  double peak_mib = static_cast<double>(rss_kib.back()) / 1024.0;
  std::printf("runs: %d\n", runs);
  std::printf("exec -> online: median %.1f ms, min %.1f ms, max %.1f ms (%.2f of the 50 ms aim)\n", median_ms,
              ms.front(), ms.back(), median_ms / 50.0);
  std::printf("peak RSS: %.1f MiB (%.2f of the 15 MiB aim)\n", peak_mib, peak_mib / 15.0);
  std::string rm = "rm -rf " + home;
  // A failed cleanup makes the exit status 1 even though the results were printed.
  return std::system(rm.c_str()) == 0 ? 0 : 1;
}
