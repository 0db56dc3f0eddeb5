// tallyrigd: flags, banner, configuration, rewards-address dialogue, data
// directory, daemon start, signal wait and shutdown.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "crypto/address.h"
#include "daemon/daemon.h"
#include "http/client.h"
#include "mcpserver/server.h"
#include "tallyrigd/cli.h"
#include "util/log.h"
#include "util/thread_name.h"
#include "util/wake_pipe.h"

namespace tallyrig {
namespace {

// Carries the number of each signal received. Only the first is acted on;
// later ones land in the pipe unread.
const WakePipe* g_signals = nullptr;

void OnSignal(int sig) { g_signals->Wake(static_cast<unsigned char>(sig)); }

// Registers for SIGINT and SIGTERM. Until this runs they keep their default
// effect and end the process at once.
bool RegisterSignals() {
  // Never destroyed: a signal may come in until the process has ended, and
  // its handler must not write to a descriptor number reused meanwhile.
  static const WakePipe& signals = *new WakePipe();
  if (!signals.valid()) return false;
  g_signals = &signals;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof(sa));
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  return ::sigaction(SIGINT, &sa, nullptr) == 0 && ::sigaction(SIGTERM, &sa, nullptr) == 0;
}

int WaitForSignal() {
  // Without handlers a signal ends the process by its default action.
  if (g_signals == nullptr)
    for (;;) ::pause();
  for (;;) {
    if (auto sig = g_signals->Take()) return *sig;
    (void)g_signals->Wait(-1);
  }
}

// Ends the process after a fatal start-up error: its one line is the last
// the log shows, and no exit handler or static destructor runs while the
// services already started (header sync, gossip) still have threads in
// libraries those would tear down.
[[noreturn]] void FatalExit(const std::string& line) {
  LogFinal(line);
  std::cout.flush();
  std::fflush(nullptr);
  std::_Exit(1);
}

// mkdir -p with mode 0700 for every directory it creates.
Status MakeDataDir(const std::string& dir) {
  if (dir.empty()) return Error("mkdir : no such file or directory");
  std::string path;
  size_t i = 0;
  while (i <= dir.size()) {
    size_t j = dir.find('/', i);
    if (j == std::string::npos) j = dir.size();
    path = dir.substr(0, j);
    i = j + 1;
    if (path.empty()) continue;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Error(fmt::format("mkdir {}: not a directory", path));
      continue;
    }
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
      return Error(fmt::format("mkdir {}: {}", path, ErrnoText(errno)));
    }
  }
  return Ok();
}

// A file full of misspellings gets a few lines and a count, not a flood.
constexpr size_t kMaxUnknownKeyLines = 20;

struct Prepared {
  config::Config cfg;
  std::string config_path;
};

// Shared by both modes: configuration, -address flag, data directory.
// Ends the process on a fatal error with the mode's tag.
Prepared LoadConfigOrExit(const Flags& flags, const char* tag) {
  Prepared p;
  p.config_path = flags.config.empty() ? config::DefaultConfigPath() : flags.config;
  config::LoadNotes notes;
  auto cfg = config::Load(p.config_path, &notes);
  if (!cfg.ok()) FatalExit(fmt::format("{} Failed to load config: {}", tag, cfg.error().message()));
  p.cfg = std::move(cfg).value();
  if (p.cfg.Log.Format == "json") SetLogFormat(LogFormat::kJSON);
  // Neither is fatal, but an operator who named a file, or spelt a key
  // wrong, would otherwise run on defaults without knowing it.
  if (notes.FileMissing && !flags.config.empty()) {
    Logf("{} Config file {} not found; using the defaults and the environment", tag, p.config_path);
  }
  size_t shown = 0;
  for (const auto& key : notes.UnknownKeys) {
    if (shown++ == kMaxUnknownKeyLines) {
      Logf("{} ... and {} more unknown config keys ignored", tag, notes.UnknownKeys.size() - kMaxUnknownKeyLines);
      break;
    }
    Logf("{} Unknown config key {} in {} ignored", tag, Quote(key), p.config_path);
  }
  // The -address flag was checked with the flags; the file's or the
  // environment's address is checked here, where it is known.
  if (!p.cfg.Wallet.Address.empty() && flags.address.empty()) {
    if (Status st = crypto::CheckRewardsAddress(p.cfg.Wallet.Address); !st.ok()) {
      const char* env = std::getenv("TALLYRIG_WALLET_ADDRESS");
      const char* source = env != nullptr && env[0] != '\0' ? "TALLYRIG_WALLET_ADDRESS" : "wallet.address";
      FatalExit(fmt::format("{} Failed to load config: {}: invalid rewards address {}: {}", tag, source,
                            Quote(p.cfg.Wallet.Address), st.error().message()));
    }
  }
  if (!flags.address.empty()) p.cfg.Wallet.Address = flags.address;
  return p;
}

// Takes the data directory for this process alone. Two nodes on one
// directory would share the database, the node ID and the wallet, and the
// second would only fail much later, on a taken port. The lock is an flock
// on a file inside the directory, held (never closed) until the process
// ends, so the kernel releases it however the process ends. The file holds
// the holder's process ID for the message a second process prints.
Status LockDataDir(const std::string& dir) {
  std::string path = config::JoinPath(dir, "tallyrig.lock");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error(fmt::format("open {}: {}", path, ErrnoText(errno)));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    char buf[32] = {};
    ssize_t n = ::pread(fd, buf, sizeof(buf) - 1, 0);
    ::close(fd);
    if (err != EWOULDBLOCK) return Error(fmt::format("lock {}: {}", path, ErrnoText(err)));
    std::string holder = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    holder.erase(std::remove_if(holder.begin(), holder.end(), [](char c) { return c < '0' || c > '9'; }), holder.end());
    return Error(holder.empty() ? std::string("another tallyrigd is using it")
                                : fmt::format("another tallyrigd (pid {}) is using it", holder));
  }
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
    // The lock is what counts; the process ID is only for the message.
  }
  return Ok();  // fd stays open: the lock lives as long as the process
}

// The directory holds the wallet key and the network identity: it must be
// this user's, and no one else's to read or write. One found open to others
// (an older install, a restore, a careless umask) is closed, and said so;
// one owned by another user is not ours to change or to trust.
Status SecureDataDir(const std::string& dir, const char* tag) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return Error(fmt::format("stat {}: {}", dir, ErrnoText(errno)));
  if (st.st_uid != ::geteuid()) {
    return Error(fmt::format("{} is owned by uid {}, not by this user (uid {})", dir, st.st_uid, ::geteuid()));
  }
  mode_t mode = st.st_mode & 07777;
  if ((mode & 077) == 0) return Ok();
  if (::chmod(dir.c_str(), mode & 0700) != 0) return Error(fmt::format("chmod {}: {}", dir, ErrnoText(errno)));
  Logf("{} Data dir {} was open to other users (mode {:04o}); tightened to {:04o}", tag, dir, mode, mode & 0700);
  return Ok();
}

void MakeDataDirOrExit(const config::Config& cfg, const char* tag) {
  Status st = MakeDataDir(cfg.DataDir);
  if (!st.ok()) FatalExit(fmt::format("{} Failed to create data dir {}: {}", tag, cfg.DataDir, st.error().message()));
  st = SecureDataDir(cfg.DataDir, tag);
  if (!st.ok()) FatalExit(fmt::format("{} Unsafe data dir {}: {}", tag, cfg.DataDir, st.error().message()));
  Logf("{} Data dir: {}", tag, cfg.DataDir);
  st = LockDataDir(cfg.DataDir);
  if (!st.ok()) FatalExit(fmt::format("{} Failed to lock data dir {}: {}", tag, cfg.DataDir, st.error().message()));
}

int runDaemon(const Flags& flags) {  // NOLINT(readability-identifier-naming): named as in the design documents
  PrintBanner(std::cout);
  Prepared p = LoadConfigOrExit(flags, "[main]");
  if (DialogueNeeded(flags, p.cfg)) RunAddressDialogue(p.cfg, std::cin, std::cout);
  MakeDataDirOrExit(p.cfg, "[main]");

  daemon::Daemon daemon(p.cfg, std::stop_source());
  Status st = daemon.Start();
  if (!st.ok()) FatalExit(fmt::format("[main] Failed to start daemon: {}", st.error().message()));
  if (!RegisterSignals()) {
    Log("[main] WARNING: cannot register for signals");
  }
  int sig = WaitForSignal();
  Logf("[main] Received {}, shutting down...", sig == SIGINT ? "interrupt" : "terminated");
  daemon.Stop();
  Log("[main] Goodbye.");
  return 0;
}

// MCP mode: the daemon runs in full and the tool server owns standard input
// and output; the log stays on standard error. The main thread serves until
// the client leaves or a signal cancels, then stops the daemon once.
int runMCP(const Flags& flags) {  // NOLINT(readability-identifier-naming): named as in the design documents
  Prepared p = LoadConfigOrExit(flags, "[mcp]");
  MakeDataDirOrExit(p.cfg, "[mcp]");
  // A client that hangs up must not end the process through SIGPIPE before
  // the daemon has stopped cleanly.
  ::signal(SIGPIPE, SIG_IGN);

  daemon::Daemon daemon(p.cfg, std::stop_source());
  Status st = daemon.Start();
  if (!st.ok()) FatalExit(fmt::format("[mcp] Failed to start daemon: {}", st.error().message()));
  Log("[mcp] Daemon started in background, launching MCP server on stdio");

  std::stop_source cancel;
  const bool signals = RegisterSignals();
  if (!signals) Log("[mcp] WARNING: cannot register for signals");
  WakePipe wake;
  if (!wake.valid()) Log("[mcp] WARNING: cannot create wake pipe");
  // Turns the first signal into the cancel; ends on its own once the
  // server has.
  std::jthread signal_task([&cancel, &wake, signals] {
    SetThreadName("signals");
    const int fd = signals ? g_signals->ReadFd() : -1;
    for (;;) {
      WakePipe::Ready r = wake.Wait(fd);
      if (r != WakePipe::Ready::kFd) return;
      if (auto b = g_signals->Take()) {
        Logf("[mcp] Received {}, shutting down...", *b == SIGINT ? "interrupt" : "terminated");
        cancel.request_stop();
        return;
      }
    }
  });
  std::stop_callback wake_on_cancel(cancel.get_token(), [&wake] { wake.Wake(); });
  mcpserver::MCPServer srv(config::kVersion, daemon, daemon.DB());
  Status run = srv.Run(cancel.get_token());
  if (!run.ok()) Logf("[mcp] MCP server stopped: {}", run.error().message());
  daemon.Stop();
  Log("[mcp] Goodbye.");
  cancel.request_stop();
  signal_task.join();
  return 0;
}

}  // namespace
}  // namespace tallyrig

int main(int argc, char** argv) {
  // Everything the node creates (database, its journal files, the lock and
  // token files, directories) is for this user alone.
  ::umask(077);
  // Buffers of a megabyte or more (a whole list answered over MCP is tens
  // of megabytes) get mappings of their own, returned to the system when
  // freed. glibc would raise this threshold after the first such free and
  // serve the next ones from its heap, which keeps their pages: measured,
  // one 22 MB answer left 54 MiB resident instead of 20 MiB.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // Before any thread exists: libcurl and OpenSSL set themselves up once,
  // here, never lazily on a service's thread.
  tallyrig::http::InitHttpGlobals();
  std::vector<std::string> args(argv + 1, argv + argc);
  tallyrig::Flags flags;
  switch (tallyrig::ParseFlags(args, argc > 0 ? argv[0] : "tallyrigd", flags, std::cerr)) {
    case tallyrig::FlagOutcome::kHelp: return 0;
    case tallyrig::FlagOutcome::kError: return 2;
    case tallyrig::FlagOutcome::kRun: break;
  }
  if (flags.version) {
    std::cout << tallyrig::VersionLine() << "\n";
    return 0;
  }
  return flags.mcp ? tallyrig::runMCP(flags) : tallyrig::runDaemon(flags);
}
