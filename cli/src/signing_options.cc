/*
 * Builds a command's signer from a key path and the passphrase sources, reading a passphrase from
 * a file or from an echo-free terminal prompt. command_signer reads any passphrase file first,
 * then hands choose_signer a source that tries that file, the given passphrase, the environment
 * and the prompt in that order. While echo is off, the globals hold the terminal's saved settings
 * and the previous handlers of the prompt signals, so restore_tty_and_reraise can turn echo back
 * on and pass the signal on. Passphrase bytes from the file are wiped with sodium_memzero once
 * they are no longer needed.
 */
#include "signing_options.h"

#include <fcntl.h>
#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include "error_report.h"
#include "zu/error.h"
#include "zu/file_util.h"
#include "zu/signing_key.h"

namespace zu::cli {
namespace {

// The terminal's settings while echo is off, for the signal handler that
// puts them back when the prompt is interrupted.
int g_tty = -1;
struct termios g_saved;
// Indexed by signal number, so NSIG entries cover each signal in kPromptSignals.
struct sigaction g_old_actions[NSIG];
constexpr int kPromptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

// Restores the terminal, puts back the handler that was there before the prompt, and raises the
// signal again so that handler or the default action runs.
void restore_tty_and_reraise(int sig) {
  if (g_tty >= 0) ::tcsetattr(g_tty, TCSANOW, &g_saved);
  ::sigaction(sig, &g_old_actions[sig], nullptr);
  ::raise(sig);
}

// Reads one line from the controlling terminal with echo off, as ssh-keygen
// does; nothing when the process has no terminal.
std::optional<std::string> prompt_passphrase(const std::string& key_path) {
  const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) return std::nullopt;
  // Owned, so every return closes the descriptor.
  UniqueFd owned(tty);
  struct termios saved {};
  if (::tcgetattr(tty, &saved) != 0) return std::nullopt;
  const std::string question = "Enter passphrase for " + key_path + ": ";
  (void)!::write(tty, question.data(), question.size());

  // The globals are filled before the handlers go in, so a signal arriving right after already
  // sees the saved settings.
  g_saved = saved;
  g_tty = tty;
  for (int sig : kPromptSignals) {
    struct sigaction action {};
    action.sa_handler = restore_tty_and_reraise;
    sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, &g_old_actions[sig]);
  }
  struct termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // ECHONL still echoes the Enter key, so the cursor moves to a new line after the hidden input.
  quiet.c_lflag |= ECHONL;
  ::tcsetattr(tty, TCSANOW, &quiet);

  std::string line;
  char c = 0;
  for (;;) {
    const ssize_t n = ::read(tty, &c, 1);
    // Interrupted reads retry; end of input or an error ends the line with what was read so far.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n' || c == '\r') break;
    line.push_back(c);
  }
  // Clears the last byte read.
  c = 0;
  ::tcsetattr(tty, TCSANOW, &saved);
  // With g_tty at -1, a signal caught before the old handlers are back no longer touches the
  // terminal.
  g_tty = -1;
  for (int sig : kPromptSignals) ::sigaction(sig, &g_old_actions[sig], nullptr);
  return line;
}

}  // namespace

std::string read_passphrase_file(const std::filesystem::path& path) {
  std::vector<uint8_t> bytes = with_context("read " + path.string(), [&] { return read_file(path); });
  std::string text(bytes.begin(), bytes.end());
  sodium_memzero(bytes.data(), bytes.size());
  // Only the first line counts: "secret\r\nrest" keeps "secret", and the cut tail is zeroed before
  // the resize.
  const size_t end = text.find('\n');
  if (end != std::string::npos) {
    size_t keep = end;
    if (keep > 0 && text[keep - 1] == '\r') --keep;
    sodium_memzero(text.data() + keep, text.size() - keep);
    text.resize(keep);
  }
  return text;
}

CommandSigner command_signer(const std::optional<std::filesystem::path>& key_option,
                             const std::optional<std::filesystem::path>& passphrase_file,
                             const std::optional<std::string>& passphrase) {
  std::optional<std::string> from_file;
  if (passphrase_file) from_file = read_passphrase_file(*passphrase_file);
  // Wipes the file's passphrase when command_signer returns or throws.
  struct Wipe {
    std::optional<std::string>& p;
    ~Wipe() {
      if (p) sodium_memzero(p->data(), p->size());
    }
  } wipe{from_file};

  // Each later source is asked only when the earlier ones give nothing.
  PassphraseSource source = [&](const std::string& key_path) -> std::optional<std::string> {
    if (from_file) return from_file;
    if (passphrase) return passphrase;
    if (auto env = passphrase_from_environment(key_path)) return env;
    return prompt_passphrase(key_path);
  };
  std::optional<std::string> key_path;
  if (key_option) key_path = key_option->string();
  SignerChoice choice = choose_signer(key_path, source);
  if (choice.failure) {
    // A key named by the option makes the failure fatal; one from ZU_SIGN_KEY only warns, and
    // choice.signer is used as choose_signer returned it.
    if (choice.from_option) throw CoreError::plain(*choice.failure);
    print_warning(*choice.failure + " (named by ZU_SIGN_KEY); continuing without a signature");
  }
  CommandSigner signer{std::move(choice.signer), choice.from_option, std::nullopt};
  if (choice.file_fault) {
    signer.file_fault = "cannot use signing key " + *choice.key_path + ": " + *choice.file_fault;
  }
  return signer;
}

}  // namespace zu::cli
