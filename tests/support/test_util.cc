/*
 * Implements the shared test helpers: a self-removing scratch directory, a scoped environment
 * variable, whole-file reads and writes, running a child with piped input and captured output, and
 * reading or rewriting the manifest member at the front of a packed archive. Both run_zu and
 * run_shell go through run_process, and layout_of uses run_zu to call the built zu's index command
 * before parsing its JSON. with_manifest_text and between_manifests share manifest_spans, which
 * reads the first header's octal size field and checks whether that member is repeated just before
 * the 1024 end bytes.
 */
#include "test_util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "zu/file_util.h"
#include "zu/json.h"

namespace zu::test {

TempDir::TempDir() {
  std::string pattern = (temp_directory() / "zu-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX of the buffer in place, so pattern names the created directory
  // afterwards; on failure it throws before path_ is set.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only directories behind; make them writable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Links are skipped so a link to a directory never has its target's permissions widened; the
    // error_code overloads keep the destructor from throwing, and an error just ends the walk
    // before remove_all.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  // The old value is copied into old_ before setenv changes the environment; old_ stays empty when
  // the variable was unset, so the destructor unsets it again.
  if (const char* old = std::getenv(name)) old_ = old;
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_, old_->c_str(), 1);
  } else {
    ::unsetenv(name_);
  }
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  // A bare file name has no parent path, so nothing is created; the stream is checked only after
  // writing, so a failed open and a failed write both throw.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ZU_BINARY must be defined when this file is compiled.
std::string zu_binary() { return ZU_BINARY; }

namespace {

// Forks a child with its three standard streams on pipes, then polls so input is fed while both
// outputs are drained and neither side blocks on a full pipe, and finally waits for the exit
// status.
RunResult run_process(const std::vector<std::string>& argv, const std::string& input,
                      const std::vector<std::string>& env, const std::filesystem::path& cwd) {
  // A child that exits without reading its input must not end the test by
  // SIGPIPE: the write fails with EPIPE instead, and the input counts as
  // given. (The child gets the default back before it runs.)
  static const bool sigpipe_ignored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)sigpipe_ignored;
  // Every end is close-on-exec, so after dup2 the executed program keeps only descriptors 0 to 2;
  // a leftover write end would keep an output pipe open and the parent would never see end of
  // file.
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::signal(SIGPIPE, SIG_DFL);
    // Distinct exit codes tell a failed chdir (126) from a failed exec (127); _exit skips the
    // forked copy's atexit handlers and stdio buffers.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) _exit(126);
    for (const auto& e : env) {
      // "-NAME" unsets NAME; an entry without '=' such as "FOO" sets FOO to the empty string.
      if (!e.empty() && e[0] == '-') {
        ::unsetenv(e.c_str() + 1);
      } else {
        auto eq = e.find('=');
        ::setenv(e.substr(0, eq).c_str(), eq == std::string::npos ? "" : e.c_str() + eq + 1, 1);
      }
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    _exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  RunResult result;
  size_t written = 0;
  int in_fd = in_pipe[1];
  // With no input the write end is closed at once so the child sees end of file immediately;
  // otherwise it is made non-blocking so a write takes only what the pipe can hold and the loop
  // keeps draining output.
  if (input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  } else {
    ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  char buf[65536];
  // Runs until both outputs reached end of file and all input was given or abandoned.
  while (out_fd >= 0 || err_fd >= 0 || in_fd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_fd) {
        ssize_t w = ::write(in_fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // Any error other than EAGAIN, such as EPIPE from a child that closed its input, counts
        // all input as given so the descriptor is closed and the loop can end.
        if (w < 0 && errno != EAGAIN) written = input.size();
        if (written == input.size()) {
          ::close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      // A closed pipe shows up in revents as well, so it reaches this read and gives 0; end of
      // file or an error closes that stream.
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r <= 0) {
        ::close(fds[i].fd);
        if (fds[i].fd == out_fd) out_fd = -1; else err_fd = -1;
        continue;
      }
      (fds[i].fd == out_fd ? result.out : result.err).append(buf, static_cast<size_t>(r));
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal is reported as 128 plus the signal number, so SIGKILL (9) gives
  // 137.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace

RunResult run_zu(const std::vector<std::string>& args, const std::string& input,
                 const std::vector<std::string>& env) {
  std::vector<std::string> argv{zu_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, input, env, {});
}

RunResult run_shell(const std::string& command, const std::string& input,
                    const std::filesystem::path& cwd) {
  return run_process({"/bin/sh", "-c", command}, input, {}, cwd);
}

namespace {

// The manifest member's length and whether its copy closes the archive.
struct ManifestSpans {
  size_t member = 0;
  bool copy = false;
};

ManifestSpans manifest_spans(const std::string& archive) {
  // The first header's size field sits at offset 124 as 12 octal bytes; data is rounded up to
  // whole 512-byte blocks, so a 700-byte manifest gives 512 + 1024 = 1536.
  const size_t len = std::stoull(archive.substr(124, 12), nullptr, 8);
  ManifestSpans spans;
  spans.member = 512 + (len + 511) / 512 * 512;
  // A copy counts only if the archive holds two such members plus the 1024-byte end and the
  // member-sized span ending right before the end equals the first member byte for byte.
  spans.copy = archive.size() >= 2 * spans.member + 1024 &&
               archive.compare(archive.size() - 1024 - spans.member, spans.member, archive, 0,
                               spans.member) == 0;
  return spans;
}

}  // namespace

// Reuses the old header with the size set to text's length in 11 octal digits and the checksum
// recomputed; text is padded to a 512 multiple, so 10 bytes get 502 NULs. The copy is written only
// where the old archive had one, and a fresh 1024 zero bytes end the result.
std::string with_manifest_text(const std::string& archive, const std::string& text) {
  const ManifestSpans spans = manifest_spans(archive);
  std::string member = archive.substr(0, 512);
  char size[12];
  std::snprintf(size, sizeof size, "%011zo", text.size());
  member.replace(124, 11, size, 11);
  member.replace(148, 8, "        ");
  unsigned sum = 0;
  for (unsigned char c : member) sum += c;
  char checksum[8];
  std::snprintf(checksum, sizeof checksum, "%06o", sum);
  // Six octal digits and a NUL, the eighth byte staying the space set above.
  member.replace(148, 7, checksum, 7);
  member += text + std::string((512 - text.size() % 512) % 512, '\0');
  return member + between_manifests(archive) + (spans.copy ? member : "") + std::string(1024, '\0');
}

std::string between_manifests(const std::string& archive) {
  const ManifestSpans spans = manifest_spans(archive);
  // The end leaves out the end blocks and, when present, the copy.
  const size_t end = archive.size() - 1024 - (spans.copy ? spans.member : 0);
  return archive.substr(spans.member, end - spans.member);
}

std::map<std::string, Placement> layout_of(const std::filesystem::path& archive) {
  const std::filesystem::path idx = archive.string() + ".idx";
  RunResult r = run_zu({"index", archive.string(), "--output", idx.string()});
  if (r.exit_code != 0) throw std::runtime_error("zu index failed: " + r.err);
  std::map<std::string, Placement> out;
  const JsonValue doc = json_parse(read_text(idx));
  for (const JsonMember& top : json_object(doc)) {
    if (top.key != "entries") continue;
    for (const JsonValue& entry : json_array(top.value)) {
      std::string path;
      Placement p;
      for (const JsonMember& f : json_object(entry)) {
        if (f.key == "path") path = json_string(f.value);
        if (f.key == "header_offset") p.header = json_u64(f.value);
        if (f.key == "size") p.size = json_u64(f.value);
      }
      // A path seen before is stored under "(copy)"; fields other than path, header_offset and
      // size are ignored, and missing ones stay zero or empty.
      out.emplace(out.contains(path) ? path + " (copy)" : path, p);
    }
  }
  std::filesystem::remove(idx);
  return out;
}

std::map<std::string, std::string> tree_of(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  // Checked with symlink_status so only a truly absent root gives the empty map; the iterator
  // would throw on a missing root.
  if (!fs::exists(fs::symlink_status(root))) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    // Links are tested first since is_directory follows them; a link to a directory is recorded as
    // a link and not descended into, as the iterator does not follow links by default.
    if (e.is_symlink()) {
      out[rel] = "link:" + fs::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      out[rel] = "dir";
    } else {
      out[rel] = "file:" + read_text(e.path());
    }
  }
  return out;
}

std::map<std::string, std::string> files_below(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // is_regular_file follows links, so the is_symlink test drops links to files; there is no
    // existence check, so a missing root throws.
    if (e.is_regular_file() && !e.is_symlink()) {
      out[fs::relative(e.path(), root).string()] = read_text(e.path());
    }
  }
  return out;
}

}  // namespace zu::test
