// Progress of work that may take long (a run's repeated steps, a batch, loading a state,
// compiling the module, a traced profile), on standard error when that is a terminal: nothing in
// the first second, then one line redrawn in place, "what: how far (3 s)", cleared when the work
// ends. A pipe or a file never sees it, so what scripts read stays as it was.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace tarvik::tool {

class Progress {
 public:
  // `shown` false: nothing at all (standard error is not a terminal, or standard output is the
  // same terminal and written to while the work goes on).
  explicit Progress(std::string what, bool shown = true);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Whether the line may be drawn at all: a caller need not even compose `set`'s text otherwise.
  bool shown() const { return ticker_.joinable(); }
  // How far the work is ("1,000 of 20,000 calls").
  void set(std::string detail);
  // While the returned lock lives the line is off the terminal and stays off, so that the
  // work can write something of its own there.
  std::unique_lock<std::mutex> quiet();

 private:
  void tick();
  void draw(std::size_t seconds);
  void erase();

  const std::string what_;
  std::string detail_;
  bool stop_ = false, drawn_ = false;
  Progress* outer_;  // the one under way when this one began: it stays off while this one runs
  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread ticker_;
};

}  // namespace tarvik::tool
