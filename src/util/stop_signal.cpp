/*
 * Turns SIGINT and SIGTERM into a stop request, on a thread that sleeps in poll on two
 * descriptors: one for the signals, one for the destructor's wake-up.
 */
#include "util/stop_signal.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdint>

namespace quillmere {
namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

StopSignal::StopSignal() {
  sigset_t set = stopSignals();
  // Blocked before the signalfd is read, or the default action would end the process instead. The
  // thread starts last, with this mask and both descriptors in place.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signals_.reset(::signalfd(-1, &set, SFD_CLOEXEC));
  quit_.reset(::eventfd(0, EFD_CLOEXEC));
  thread_ = std::thread([this] { run(); });
}

StopSignal::~StopSignal() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(quit_.get(), &one, sizeof one);
  thread_.join();
}

void StopSignal::run() {
  for (;;) {
    pollfd fds[2] = {{signals_.get(), POLLIN, 0}, {quit_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    signalfd_siginfo info{};
    if (::read(signals_.get(), &info, sizeof info) != sizeof info) continue;
    if (!source_.stop_requested()) {
      source_.request_stop();
      continue;
    }
    // Already stopping: this signal ends the process the way it would without us.
    int sig = static_cast<int>(info.ssi_signo);
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    // The thread inherited the block, so without this the raised signal would only stay pending.
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
  }
}

}  // namespace quillmere
