#include "platform/screen.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

// An Xvfb of this test on a free display number.
class Xvfb {
 public:
  // Xvfb picks a free display itself and writes its number to a pipe.
  explicit Xvfb(const std::string& dpi) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "-dpi", dpi.c_str(),
             "-nolisten", "tcp", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~Xvfb() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

TEST(ScreenTest, FactsFromTheServer) {
  Xvfb xvfb("120");
  ASSERT_FALSE(xvfb.display().empty());
  setenv("DISPLAY", xvfb.display().c_str(), 1);
  std::optional<platform::screen::ScreenFacts> facts;
  for (int i = 0; i < 40 && !facts; ++i) {
    facts = platform::screen::ReadScreenFacts();
    if (!facts) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->width_px, 1920);
  EXPECT_EQ(facts->height_px, 1080);
  EXPECT_EQ(facts->width_mm, 406);  // 1920 px at 120 dpi
  EXPECT_EQ(facts->logical_dpi, 120);
}

TEST(ScreenTest, NoDisplay) {
  unsetenv("DISPLAY");
  EXPECT_FALSE(platform::screen::ReadScreenFacts());
  setenv("DISPLAY", ":65000", 1);  // nobody there
  EXPECT_FALSE(platform::screen::ReadScreenFacts());
}

TEST(ScreenTest, DesktopScalingResource) {
  EXPECT_EQ(platform::screen::XftDpiOf("Xft.antialias:\t1\nXft.dpi:\t144\n"), 144);
  EXPECT_EQ(platform::screen::XftDpiOf("Xft.dpi: 96.4"), 96);
  EXPECT_EQ(platform::screen::XftDpiOf("Xcursor.size: 24\n"), 0);
  EXPECT_EQ(platform::screen::XftDpiOf(""), 0);
}

}  // namespace
