// The UI loop without a display: timers on a manual clock, posting from
// other threads, nested modal runs.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "test_window.h"

namespace {

using namespace std::chrono_literals;
using ui_testing::RecordingWindow;
using ui_testing::SkinOf;

// Two buttons 20 high, a and b, which the tests use as timer senders and click targets.
const char* kBody = R"(<VerticalLayout><Button name="a" height="20"/><Button name="b" height="20"/></VerticalLayout>)";

// Every test runs headless on a manual clock, so timers fire only when the test advances clock_
// and calls RunPending.
class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loop_.ForceHeadless();
    loop_.SetClock(clock_);
  }
  // Builds w from the in-memory skin; passing an owner's handle as parent makes w that owner's box
  // in the modal tests.
  bool Make(RecordingWindow& w, ui::WindowHandle parent = 0) {
    return w.Create({.window_class = "loop_test", .layout = "w.xml", .skin = SkinOf("w.xml", kBody), .parent = parent});
  }
  // Timer notifications as sender:id, in delivery order, for comparison with the expected lists.
  std::vector<std::string> Timers(const RecordingWindow& w) {
    std::vector<std::string> out;
    for (auto& s : w.seen) {
      if (s.type == "timer") out.push_back(s.sender + ":" + std::to_string(s.wparam));
    }
    return out;
  }
  ui::Loop loop_;
  // Handed to the loop by SetClock; time stands still until Advance is called.
  std::shared_ptr<ui::ManualClock> clock_ = std::make_shared<ui::ManualClock>();
};

TEST_F(LoopTest, TimersFireInDueOrderOnTheManualClock) {
  RecordingWindow w(loop_);
  ASSERT_TRUE(Make(w));
  auto* a = w.Find<ui::Button>("a");
  auto* b = w.Find<ui::Button>("b");
  w.SetTimer(a, 1, 3000);
  w.SetTimer(b, 7, 1000);
  w.SetTimer(a, 2, 2500);
  EXPECT_FALSE(loop_.RunPending());  // nothing due yet
  clock_->Advance(999ms);
  EXPECT_FALSE(loop_.RunPending());
  // At exactly 1000 ms b:7 is due, so a timer fires when the clock reaches its due time.
  clock_->Advance(1ms);
  // RunPending reports whether it did anything, so the empty loop drains everything that is due.
  while (loop_.RunPending()) {
  }
  EXPECT_EQ(Timers(w), (std::vector<std::string>{"b:7"}));
  clock_->Advance(2000ms);  // now 3000: a:2 (2500), a:1 (3000), b:7 (due 2000)
  while (loop_.RunPending()) {
  }
  // At 3000, b:7 fires once for its 2000 due time and not again for 3000, so an overdue timer's
  // next due is counted from when it ran. The same rule puts a:2's next due at 5500.
  EXPECT_EQ(Timers(w), (std::vector<std::string>{"b:7", "b:7", "a:2", "a:1"}));

  // Killing one leaves the others; setting one again restarts its period.
  w.seen.clear();
  w.KillTimer(b, 7);
  EXPECT_FALSE(loop_.HasTimer(&w, b, 7));
  // Replaces a:1's old due time of 6000 (it ran at 3000 with period 3000) with 3000 + 1000 = 4000.
  w.SetTimer(a, 1, 1000);
  clock_->Advance(1000ms);
  while (loop_.RunPending()) {
  }
  // Only a:1 fires at 4000: b:7 is gone, and a:2 is not due until 5500.
  EXPECT_EQ(Timers(w), (std::vector<std::string>{"a:1"}));
}

TEST_F(LoopTest, ATimerKilledInItsHandlerFiresOnceAndClosingKillsAll) {
  RecordingWindow w(loop_);
  ASSERT_TRUE(Make(w));
  auto* a = w.Find<ui::Button>("a");
  // Kills the timer from inside its own handler, while the loop is dispatching that same timer.
  w.on_notify = [&](const ui::Notification& n) {
    if (n.type == ui::kTimer) w.KillTimer(n.sender, static_cast<int>(n.wparam));
  };
  // The id comes back in wparam, so a:101010 shows it passes through unchanged.
  w.SetTimer(a, 101010, 0);  // a 0 ms period ends at the first tick
  while (loop_.RunPending()) {
  }
  EXPECT_EQ(Timers(w), (std::vector<std::string>{"a:101010"}));

  w.on_notify = nullptr;
  w.SetTimer(a, 5, 10);
  // Closing removes the window's timers at once, so nothing is due even a second later.
  w.Close(1);
  EXPECT_FALSE(loop_.HasTimer(&w, a, 5));
  clock_->Advance(1s);
  EXPECT_FALSE(loop_.RunPending());
}

// Counts live instances, moved ones included, so a test can check that every posted payload was
// destroyed.
struct Counted {
  static inline std::atomic<int> alive{0};
  int value;
  explicit Counted(int v) : value(v) { ++alive; }
  Counted(Counted&& o) noexcept : value(o.value) { ++alive; }
  ~Counted() { --alive; }
};

TEST_F(LoopTest, PostedMessagesArriveInOrderOnTheLoopThread) {
  RecordingWindow w(loop_);
  ASSERT_TRUE(Make(w));
  std::vector<int> got;
  std::thread::id ui_thread = std::this_thread::get_id();
  bool on_ui_thread = true;
  w.on_posted = [&](ui::PostedMessage& m) {
    on_ui_thread = on_ui_thread && std::this_thread::get_id() == ui_thread;
    // Each Counted is encoded as id * 100 + value, so order and payload are checked in one list; a
    // string payload adds -1.
    if (auto* c = m.Get<Counted>()) got.push_back(static_cast<int>(m.id) * 100 + c->value);
    if (m.Get<std::string>()) got.push_back(-1);
  };
  ui::Poster poster = w.poster();
  // All posts are made on another thread and joined before the loop runs, so they wait in the
  // queue in send order.
  std::thread sender([poster] {
    for (int i = 0; i < 5; ++i) poster.Post(0x410, Counted(i));
    poster.Post(0x411, std::string("not counted"));
  });
  sender.join();
  // Dispatches until all six entries have arrived.
  loop_.RunUntil([&] { return got.size() == 6; });
  EXPECT_EQ(got, (std::vector<int>{0x410 * 100, 0x410 * 100 + 1, 0x410 * 100 + 2, 0x410 * 100 + 3, 0x410 * 100 + 4, -1}));
  EXPECT_TRUE(on_ui_thread);
  EXPECT_EQ(Counted::alive.load(), 0);  // the loop freed every payload
}

TEST_F(LoopTest, PostsToAGoneWindowAreDroppedAndFreed) {
  ui::Poster poster;
  int delivered = 0;
  {
    RecordingWindow w(loop_);
    ASSERT_TRUE(Make(w));
    w.on_posted = [&](ui::PostedMessage&) { ++delivered; };
    poster = w.poster();
    // Queued while the window lives, dispatched after it closed.
    EXPECT_TRUE(poster.Post(0x410, Counted(1)));
    w.Close(2);
    while (loop_.RunPending()) {
    }
    // After the close, the queued payload was destroyed without reaching on_posted.
    EXPECT_EQ(Counted::alive.load(), 0);
  }
  // Posted from another thread after the window is gone.
  std::atomic<bool> accepted{true};
  std::thread late([&] { accepted = poster.Post(0x410, Counted(2)); });
  late.join();
  // Post reports false once the window is gone, and the payload is still destroyed.
  EXPECT_FALSE(accepted.load());
  EXPECT_FALSE(loop_.RunPending());
  EXPECT_EQ(delivered, 0);
  EXPECT_EQ(Counted::alive.load(), 0);

  // A poster that outlives its loop is harmless too.
  ui::Poster orphan;
  {
    ui::Loop other;
    other.ForceHeadless();
    RecordingWindow w(other);
    ASSERT_TRUE(w.Create({.window_class = "x", .layout = "w.xml", .skin = SkinOf("w.xml", kBody)}));
    orphan = w.poster();
  }
  // other is destroyed at the end of its block, so this Post has no loop to reach; it returns
  // false and Counted(3) is still freed.
  EXPECT_FALSE(orphan.Post(1, Counted(3)));
  EXPECT_EQ(Counted::alive.load(), 0);
}

// The idle hook drives input. At step 1 it clicks a on the owner, whose handler opens box modally.
// The hook keeps running inside that nested run, where step 2 finds the owner blocked and clicks b
// on box. box returns 2, and the owner closes with 2 + 10 = 12.
TEST_F(LoopTest, NestedModalRunsReturnTheirResults) {
  RecordingWindow owner(loop_);
  ASSERT_TRUE(Make(owner));
  RecordingWindow box(loop_);
  ASSERT_TRUE(Make(box, owner.handle()));
  int box_result = -1;
  int step = 0;
  owner.on_notify = [&](const ui::Notification& n) {
    if (n.type == ui::kClick && n.sender->name() == "a") {
      box_result = box.ShowModal();  // nested inside the owner's modal run
      owner.Close(box_result + 10);
    }
  };
  box.on_notify = [&](const ui::Notification& n) {
    if (n.type == ui::kClick && n.sender->name() == "b") box.Close(2);
  };
  loop_.SetIdleHook([&] {
    ++step;
    if (step == 1) EXPECT_TRUE(owner.ClickControl("a"));
    else if (step == 2) {
      EXPECT_FALSE(owner.ClickControl("b"));  // the owner takes no input under its box
      EXPECT_TRUE(box.ClickControl("b"));
    }
  });
  EXPECT_EQ(owner.ShowModal(), 12);
  EXPECT_EQ(box_result, 2);
}

// A three-level chain of owner, box and inner. While inner's run is open, a detached thread posts
// 0x414 to the owner, whose handler closes it with 1. That ends both nested runs with
// kResultClosed and leaves box and inner closed.
TEST_F(LoopTest, ClosingTheOwnerEndsItsNestedBoxWithClosed) {
  RecordingWindow owner(loop_);
  ASSERT_TRUE(Make(owner));
  RecordingWindow box(loop_);
  RecordingWindow inner(loop_);
  int box_result = -1, inner_result = -1;
  ui::Poster to_owner = owner.poster();
  owner.on_posted = [&](ui::PostedMessage& m) {
    if (m.id == 0x414) owner.Close(1);  // e.g. a child installer asks it to close
  };
  owner.on_notify = [&](const ui::Notification& n) {
    if (n.type != ui::kClick) return;
    // box is created only on the click, inside the owner's modal run.
    ASSERT_TRUE(Make(box, owner.handle()));
    box.on_notify = [&](const ui::Notification&) {
      ASSERT_TRUE(Make(inner, box.handle()));
      std::thread([to_owner] { to_owner.Post(0x414); }).detach();
      inner_result = inner.ShowModal();
    };
    box_result = box.ShowModal();
  };
  int step = 0;
  // Steps after 2 only sleep, giving the thread's post time to reach the queue while inner's run
  // idles.
  loop_.SetIdleHook([&] {
    ++step;
    if (step == 1) owner.ClickControl("a");
    else if (step == 2) box.ClickControl("a");
    else std::this_thread::sleep_for(1ms);  // waiting for the post
  });
  EXPECT_EQ(owner.ShowModal(), 1);
  EXPECT_EQ(inner_result, ui::kResultClosed);
  EXPECT_EQ(box_result, ui::kResultClosed);
  EXPECT_FALSE(box.is_open());
  EXPECT_FALSE(inner.is_open());
}

TEST_F(LoopTest, CloseAndHideCanBePostedFromAnyThread) {
  RecordingWindow w(loop_);
  ASSERT_TRUE(Make(w));
  int posted = 0;
  w.on_posted = [&](ui::PostedMessage&) { ++posted; };
  ui::Poster poster = w.poster();
  std::thread([poster] {
    poster.PostHide();
    poster.PostClose(1);
  }).join();
  // PostClose(1) ends the modal run with 1. PostHide was posted first, so the window ends hidden.
  EXPECT_EQ(w.ShowModal(), 1);
  EXPECT_EQ(posted, 0);  // handled by the window itself
  EXPECT_FALSE(w.shown());
}

// A watched pipe (a child's output) calls its handler on the loop's thread
// while it has data or is hung up, until unwatched or its window goes.
TEST_F(LoopTest, WatchedFdCallsItsHandlerUntilUnwatchedOrTheWindowGoes) {
  RecordingWindow w(loop_);
  ASSERT_TRUE(Make(w));
  int first[2], second[2];
  ASSERT_EQ(::pipe(first), 0);
  ASSERT_EQ(::pipe(second), 0);
  std::vector<std::string> calls;
  // Reads at most 16 bytes. A read of 0 means the writer closed, so the watch is removed and a
  // hung-up pipe does not call the handler again.
  auto drain = [&](int fd, const char* name) {
    char buffer[16];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    calls.push_back(std::string(name) + ":" + std::to_string(n));
    if (n == 0) loop_.UnwatchFd(fd);
  };
  loop_.WatchFd(&w, first[0], [&] { drain(first[0], "first"); });
  loop_.WatchFd(&w, second[0], [&] { drain(second[0], "second"); });
  EXPECT_FALSE(loop_.RunPending());  // nothing to read yet
  ASSERT_EQ(::write(first[1], "abc", 3), 3);
  // Closed on another thread and joined, so by the time of the drain both the 3 bytes and the
  // hang-up are pending on first.
  std::thread([fd = first[1]] { ::close(fd); }).join();  // then the writer ends
  while (loop_.RunPending()) {
  }
  // first sees its 3 bytes, then 0, and unwatches; second never had data.
  EXPECT_EQ(calls, (std::vector<std::string>{"first:3", "first:0"}));
  calls.clear();
  w.Close(1);  // the window's watches go with it
  ASSERT_EQ(::write(second[1], "x", 1), 1);
  // second now holds a byte, but closing w removed its watch, so nothing runs.
  EXPECT_FALSE(loop_.RunPending());
  EXPECT_TRUE(calls.empty());
  // first[1] was already closed by the thread above.
  for (int fd : {first[0], second[0], second[1]}) ::close(fd);
}

// With no display and no idle hook nobody can click, so ShowModalBox returns kResultClosed at once
// and leaves the box open. Setting an idle hook makes the loop count as interactive and lets the
// click close the box with 2.
TEST_F(LoopTest, HeadlessWithoutHookIsNotInteractive) {
  EXPECT_TRUE(loop_.headless());
  EXPECT_FALSE(loop_.interactive());
  RecordingWindow box(loop_);
  ASSERT_TRUE(Make(box));
  EXPECT_EQ(box.ShowModalBox(), ui::kResultClosed);  // nobody could answer
  EXPECT_TRUE(box.is_open());
  loop_.SetIdleHook([&] { box.ClickControl("a"); });
  EXPECT_TRUE(loop_.interactive());
  box.on_notify = [&](const ui::Notification& n) {
    if (n.type == ui::kClick) box.Close(2);
  };
  EXPECT_EQ(box.ShowModalBox(), 2);
}

// A missing DISPLAY and a DISPLAY that cannot be reached both leave the loop headless with no
// display.
TEST(LoopDisplayTest, NoDisplayMeansHeadless) {
  ::unsetenv("DISPLAY");
  ui::Loop loop;
  EXPECT_TRUE(loop.headless());
  EXPECT_EQ(loop.display(), nullptr);
  ::setenv("DISPLAY", ":65000", 1);  // nothing listens there
  ui::Loop unreachable;
  EXPECT_TRUE(unreachable.headless());
}

}  // namespace
