/*
 * Runs a helper program to its end, feeding its standard input and collecting both outputs.
 * RunProcess finds the program with LookPath, makes three pipes, spawns the child, closes the
 * child's pipe ends, lets Exchange move the data and only then waits for the exit status. Small
 * owning classes release descriptors and spawn settings on every return path. Failures are put in
 * the result's `error`, beside whatever output had arrived by then.
 */
#include "sysutil/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "util/json.h"

extern char** environ;

namespace sysutil {
namespace {

// One end of a pipe, closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // The self-check matters: closing first would lose the descriptor being moved.
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    // Resetting to -1 makes a second Close, or the destructor after it, do nothing.
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

util::Error MakePipe(Pipe* pipe) {
  int fds[2];
  // Close-on-exec keeps these ends out of programs that other threads start meanwhile. A stray
  // copy of a write end would hold back end-of-file for the reader.
  if (::pipe2(fds, O_CLOEXEC) != 0) return util::OSError("pipe", errno);
  pipe->read = Fd(fds[0]);
  pipe->write = Fd(fds[1]);
  return {};
}

// Pairs init with destroy. The pointer from get() is good only while this object lives, so it has
// to outlast the spawn call.
class SpawnFileActions {
 public:
  SpawnFileActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// Writing to a program that already exited raises SIGPIPE; keep it from ending this
// process even where nobody set it to ignored, and swallow the one our write caused.
class ScopedSigpipeBlock {
 public:
  ScopedSigpipeBlock() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    sigset_t pending;
    // A SIGPIPE that was already waiting belongs to someone else, so its presence is noted before
    // our own write can add one.
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_mask_);
  }
  ~ScopedSigpipeBlock() {
    // The signal has to be taken while still blocked; restoring the mask first would deliver it.
    // The zero timeout returns at once when nothing is pending, as when SIGPIPE is ignored.
    if (raised_ && !was_pending_) {
      const timespec no_wait{};
      while (sigtimedwait(&pipe_set_, nullptr, &no_wait) == -1 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  ScopedSigpipeBlock(const ScopedSigpipeBlock&) = delete;
  ScopedSigpipeBlock& operator=(const ScopedSigpipeBlock&) = delete;
  void MarkRaised() { raised_ = true; }

 private:
  sigset_t pipe_set_;
  sigset_t old_mask_;
  bool was_pending_ = false;
  bool raised_ = false;
};

// An environment that is given but has no PATH yields an empty path; it does not fall back to this
// process's own.
std::string PathOf(const std::optional<std::vector<std::string>>& environment) {
  if (!environment) {
    const char* path = std::getenv("PATH");
    return path == nullptr ? std::string() : std::string(path);
  }
  std::string path;
  for (const std::string& entry : *environment) {
    if (entry.starts_with("PATH=")) path = entry.substr(5);  // the last one wins, as in getenv
  }
  return path;
}

bool IsExecutableFile(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  // Directories usually carry execute bits too, so the access check alone would let them through.
  if (S_ISDIR(info.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

// Takes the raw status from waitpid. Exit code 2 gives "exit status 2"; a kill signal, described
// as "Killed", gives "signal: killed".
std::string ExitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string name = ::strsignal(WTERMSIG(status));
    if (!name.empty())
      name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  return "exit status " + std::to_string(status);
}

// Feeds standard input and drains both outputs until every pipe is closed, so a
// program that writes much never blocks on a full pipe while we wait for it.
void Exchange(Fd* input, std::string_view data, Fd* out, Fd* err, ProcessOutput* result) {
  // Closing at once gives the program end-of-file instead of leaving it waiting for input.
  if (data.empty()) input->Close();
  // poll promises only some room. A blocking write of more than that could stall here while the
  // program stalls on its own full output.
  if (input->open()) ::fcntl(input->get(), F_SETFL, ::fcntl(input->get(), F_GETFL) | O_NONBLOCK);
  size_t written = 0;
  std::array<char, 16384> buffer;
  while (input->open() || out->open() || err->open()) {
    // Rebuilt each round because closed pipes drop out; `owners` leads from the packed index back
    // to the Fd.
    std::array<pollfd, 3> fds{};
    nfds_t count = 0;
    std::array<Fd*, 3> owners{};
    auto add = [&](Fd* fd, short events) {
      if (!fd->open()) return;
      fds[count] = pollfd{fd->get(), events, 0};
      owners[count++] = fd;
    };
    add(input, POLLOUT);
    add(out, POLLIN);
    add(err, POLLIN);
    if (::poll(fds.data(), count, -1) < 0) {
      if (errno == EINTR) continue;
      result->error = util::OSError("poll", errno);
      return;
    }
    for (nfds_t i = 0; i < count; ++i) {
      // Hang-up and error events pass this test as well, and the read or write below then finds
      // out what happened.
      if (fds[i].revents == 0) continue;
      Fd* fd = owners[i];
      if (fd == input) {
        ScopedSigpipeBlock block;
        // Continues where the last write stopped: of 100000 bytes, if 65536 were taken, the next
        // call offers the remaining 34464.
        const ssize_t n = ::write(fd->get(), data.data() + written, data.size() - written);
        if (n > 0) {
          written += static_cast<size_t>(n);
          if (written == data.size()) fd->Close();
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
          continue;
        } else {
          // The program stopped reading; what it did not take is not an error.
          if (n < 0 && errno == EPIPE) block.MarkRaised();
          fd->Close();
        }
        continue;
      }
      // One read per round takes at most 16384 bytes; poll reports the pipe again if more is left.
      // Because it follows a poll event, this descriptor can stay in blocking mode.
      const ssize_t n = ::read(fd->get(), buffer.data(), buffer.size());
      if (n > 0) {
        (fd == out ? result->stdout_data : result->stderr_data).append(buffer.data(), n);
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        fd->Close();
      }
    }
  }
}

}  // namespace

util::Result<std::string> LookPath(std::string_view program,
                                   const std::optional<std::vector<std::string>>& environment) {
  // A name with a slash is returned unchecked, so a missing file shows up only when spawning.
  if (program.find('/') != std::string_view::npos) return std::string(program);
  const std::string path = PathOf(environment);
  size_t start = 0;
  // With "/bin:/usr/bin", 13 characters long, the elements start at 0 and 5; the next start, 14,
  // ends the loop. The first executable match wins.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string dir = path.substr(start, end - start);
    // An empty element would mean the working folder; a helper is never taken from there.
    if (!dir.empty()) {
      std::string candidate = dir + "/" + std::string(program);
      if (IsExecutableFile(candidate)) return candidate;
    }
    start = end + 1;
  }
  return util::NewError("exec: " + util::Quote(program) + ": executable file not found in $PATH");
}

ProcessOutput RunProcess(std::string_view program, const std::vector<std::string>& args,
                         const ProcessOptions& options) {
  ProcessOutput result;
  util::Result<std::string> path = LookPath(program, options.environment);
  if (!path.ok()) {
    result.error = path.error();
    return result;
  }

  Pipe input, out, err;
  for (Pipe* pipe : {&input, &out, &err}) {
    if (util::Error failure = MakePipe(pipe)) {
      result.error = failure;
      return result;
    }
  }

  SpawnFileActions actions;
  posix_spawn_file_actions_adddup2(actions.get(), input.read.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), out.write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), err.write.get(), STDERR_FILENO);
  // Actions run in the order added, so this comes last: earlier it would close the pipe ends that
  // the dup2 steps copy from.
  posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);

  // The control process blocks its shutdown signals and ignores SIGPIPE; a helper
  // must start with the ordinary dispositions.
  SpawnAttributes attributes;
  sigset_t empty_mask, defaults;
  sigemptyset(&empty_mask);
  sigemptyset(&defaults);
  for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD})
    sigaddset(&defaults, signal);
  posix_spawnattr_setsigmask(attributes.get(), &empty_mask);
  posix_spawnattr_setsigdefault(attributes.get(), &defaults);
  // Without these flags the spawn call ignores both signal sets.
  posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_storage;
  argv_storage.emplace_back(program);
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only after the strings are all in place, since growing the vector could
  // move them. The storage must live until the spawn call returns.
  for (std::string& arg : argv_storage) argv.push_back(arg.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  char** env = environ;
  if (options.environment) {
    env_storage = *options.environment;
    for (std::string& entry : env_storage) envp.push_back(entry.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = 0;
  // The path found above contains a slash, so there is no second PATH search. The error number is
  // returned, not left in errno.
  const int spawn_error =
      ::posix_spawnp(&pid, path->c_str(), actions.get(), attributes.get(), argv.data(), env);
  if (spawn_error != 0) {
    result.error = util::NewError("fork/exec " + *path + ": " + util::ErrnoText(spawn_error));
    return result;
  }
  // Our copies of the child's ends must go before Exchange. While we held a write end, the outputs
  // would not reach end-of-file and the loop would not finish.
  input.read.Close();
  out.write.Close();
  err.write.Close();

  Exchange(&input.write, options.stdin_data, &out.read, &err.read, &result);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      result.error = util::OSError("wait", errno);
      return result;
    }
  }
  // A failure from Exchange is kept, as the exit status may only be its consequence.
  if (!result.error && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    result.error = util::NewError(ExitText(status));
  }
  return result;
}

}  // namespace sysutil
