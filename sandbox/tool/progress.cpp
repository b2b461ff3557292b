#include "sandbox/tool/progress.hpp"

#include <unistd.h>

#include <atomic>
#include <iostream>

#include "sandbox/tool/text.hpp"

namespace tarvik::tool {
namespace {

// The innermost work under way: only its line is drawn.
std::atomic<Progress*> current{nullptr};

}  // namespace

Progress::Progress(std::string what, bool shown) : what_(std::move(what)), outer_(current.exchange(this)) {
  if (shown && is_terminal(std::cerr)) ticker_ = std::thread([this] { tick(); });
}

Progress::~Progress() {
  if (ticker_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    ticker_.join();
  }
  current.store(outer_);
}

void Progress::set(std::string detail) {
  if (!ticker_.joinable()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  detail_ = std::move(detail);
}

std::unique_lock<std::mutex> Progress::quiet() {
  if (!ticker_.joinable()) return {};
  std::unique_lock<std::mutex> lock(mutex_);
  erase();
  return lock;
}

void Progress::tick() {
  const auto start = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> lock(mutex_);
  while (!wake_.wait_for(lock, std::chrono::milliseconds(250), [this] { return stop_; })) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed >= std::chrono::seconds(1) && current.load() == this)
      draw(static_cast<std::size_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()));
  }
  erase();  // the line goes with the work: what follows is written where it began
}

// Written straight to the terminal: the carriage return and the erase are the tool's own, not
// text that the escaping of standard error is there to stop.
void Progress::draw(std::size_t seconds) {
  const std::string line = "\r\033[K" + escaped(what_) + (detail_.empty() ? "" : ": " + escaped(detail_)) + " (" +
                           std::to_string(seconds) + " s)";
  std::cerr.flush();
  [[maybe_unused]] ssize_t written = write(STDERR_FILENO, line.data(), line.size());
  drawn_ = true;
}

void Progress::erase() {
  if (!drawn_) return;
  std::cerr.flush();
  [[maybe_unused]] ssize_t written = write(STDERR_FILENO, "\r\033[K", 4);
  drawn_ = false;
}

}  // namespace tarvik::tool
