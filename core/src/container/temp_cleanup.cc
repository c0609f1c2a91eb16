#include "container/temp_cleanup.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <mutex>

namespace zu {
namespace {

constexpr int kSlots = 16;
constexpr size_t kPathCapacity = 4096;

// Process-wide by necessity: a signal handler can reach nothing else. A slot
// is published by setting its flag after the path is complete, and retired
// by clearing the flag before the path may change.
char g_paths[kSlots][kPathCapacity];
volatile sig_atomic_t g_used[kSlots];

extern "C" void unlink_listed_and_reraise(int sig) {
  for (int i = 0; i < kSlots; ++i) {
    if (g_used[i]) ::unlink(g_paths[i]);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void install_handlers() {
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    if (current.sa_handler != SIG_DFL || (current.sa_flags & SA_SIGINFO) != 0) continue;
    struct sigaction action {};
    action.sa_handler = unlink_listed_and_reraise;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    ::sigaction(sig, &action, nullptr);
  }
}

}  // namespace

TempCleanupGuard::TempCleanupGuard(const std::filesystem::path& path) {
  static std::once_flag installed;
  std::call_once(installed, install_handlers);
  const std::string& text = path.native();
  if (text.size() >= kPathCapacity) return;
  for (int i = 0; i < kSlots; ++i) {
    if (g_used[i]) continue;
    std::memcpy(g_paths[i], text.c_str(), text.size() + 1);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    g_used[i] = 1;
    slot_ = i;
    return;
  }
}

TempCleanupGuard::~TempCleanupGuard() {
  if (slot_ >= 0) g_used[slot_] = 0;
}

}  // namespace zu
