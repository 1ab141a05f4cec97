// The debug dashboard: which panels each display mode shows, margins and
// the status view's height, log texts that survive hiding and are capped,
// the status texts built from the status recorder, and a refresh that runs
// while another thread adds and removes remote panels.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "api/kivo_dash_board.h"
#include "api/kivo_util.h"
#include "base/status/zvc_status.h"
#include "platform/dispatch_queue.h"

namespace kivo::api {
namespace {

using zvmorvik::CGRect;
using zvmorvik::ZVCStatus;

// The largest uint64_t, 2^64 - 1, in decimal. Values recorded under this key are the ones the
// local panel's status text shows.
constexpr const char* kLocalId = "18446744073709551615";

// Runs `f` on the main queue and returns once it is done. With the default empty function it is a
// barrier: panel work queued before it has finished, so the views can be read afterwards.
void OnMain(const std::function<void()>& f = [] {}) { platform::DispatchQueue::Main().SyncRun(f); }

class DashBoardTest : public ::testing::Test {
 protected:
  // The user id goes in before the local container, because the local panel is known by it. Bob's
  // key, container and "501" tie his panel to the recorder entries under "501"; type 2 is the
  // stream that delRemote must name to remove him. No display mode is chosen here, so each test
  // picks its own.
  void SetUp() override {
    board_->setUserId("alice");
    board_->addLocalWithParentView(local_);
    board_->addRemote("bob", remote_, "501");
    board_->setRemote("bob", 2);
    OnMain();
  }
  // Stops the board and drains the main queue while the container views still exist, so no queued
  // panel work is left for the next test.
  void TearDown() override {
    board_->stop();
    OnMain();
  }
  void Show(int64_t mode) {
    board_->showDebugView(mode);
    OnMain();
  }

  // Shared by the tests as the object under test. The container sizes below matter: the margin
  // test's expected frames are worked out from the local view's 300 x 200.
  std::shared_ptr<KIVODashBoard> board_ = std::make_shared<KIVODashBoard>();
  std::shared_ptr<ZVView> local_ = std::make_shared<ZVView>(CGRect{{0, 0}, {300, 200}});
  std::shared_ptr<ZVView> remote_ = std::make_shared<ZVView>(CGRect{{0, 0}, {240, 150}});
};

TEST_F(DashBoardTest, DisplayModesChooseThePanelsAndHidingKeepsTheLogs) {
  board_->appendLocalLog("local line");
  board_->appendRemoteLog("bob", "remote line");
  // The cases run in order on one board, so each starts from the state the last one left. 1 to 2
  // adds log views to panels already up, 0 and -1 hide everything, and the last 2 builds the
  // panels again after hiding.
  struct Case {
    int64_t mode;
    bool panels;
    bool logs;
  } cases[] = {{1, true, false}, {2, true, true}, {0, false, false}, {3, true, false}, {-1, false, false}, {2, true, true}};
  for (const Case& c : cases) {
    Show(c.mode);
    auto local = board_->localDashboard();
    auto remote = board_->remoteDashboard("bob");
    // Fatal checks, because the pointers are dereferenced below. Once they pass and `c.panels` is
    // true, both panels exist.
    ASSERT_EQ(c.panels, local != nullptr) << c.mode;
    ASSERT_EQ(c.panels, remote != nullptr) << c.mode;
    // Exactly one subview shows that a mode change does not stack a second panel on the first, and
    // zero that hiding takes the panel out of its container.
    EXPECT_EQ(c.panels ? 1u : 0u, local_->subviews().size()) << c.mode;
    EXPECT_EQ(c.panels ? 1u : 0u, remote_->subviews().size()) << c.mode;
    if (!c.panels) continue;
    EXPECT_EQ(c.logs, local->logView() != nullptr) << c.mode;
    EXPECT_EQ(c.logs, remote->logView() != nullptr) << c.mode;
    // Searched for rather than compared whole, since the local log begins with the version line;
    // the remote log has no such line and must match exactly.
    EXPECT_NE(std::string::npos, local->log().find("local line")) << "kept across hiding, mode " << c.mode;
    EXPECT_EQ("remote line", remote->log()) << c.mode;
    if (c.logs) {
      OnMain();  // texts reach the views on the main queue
      EXPECT_EQ("remote line", remote->logView()->text());
    }
  }
  EXPECT_EQ(0, board_->localLog().rfind("morvik sdk version: ", 0)) << "the first local line";
}

TEST_F(DashBoardTest, MarginsAreFractionsOnlyWhenAllAreBelowOne) {
  // With {0.1, 0.1, 0.1, 0.1} every margin is below one, so they scale the 300 x 200 panel: 30 off
  // each side leaves 240, 20 off top and bottom leaves 160. In {0.5, 2, 0, 0} the 2 makes all four
  // points; the top edge at 0.5 rounds outward to 0, which keeps the full height of 200.
  struct Case {
    KIVOEdgeInsets margin;
    CGRect content;
  } cases[] = {
      {{0.1, 0.1, 0.1, 0.1}, {{30, 20}, {240, 160}}},
      {{10, 0, 0, 0}, {{0, 10}, {300, 190}}},
      {{0.5, 2, 0, 0}, {{2, 0}, {298, 200}}},  // points, rounded outward
      {{0, 0, 0, 0}, {{0, 0}, {300, 200}}},
  };
  const CGRect panel{{0, 0}, {300, 200}};
  for (const Case& c : cases) {
    const CGRect r = KIVODashBoardLayoutView::contentRect(panel, panel, c.margin);
    EXPECT_EQ(c.content.origin.x, r.origin.x) << c.margin.top << "," << c.margin.left;
    EXPECT_EQ(c.content.origin.y, r.origin.y) << c.margin.top << "," << c.margin.left;
    EXPECT_EQ(c.content.size.width, r.size.width) << c.margin.top << "," << c.margin.left;
    EXPECT_EQ(c.content.size.height, r.size.height) << c.margin.top << "," << c.margin.left;
  }
  // Through the dashboard: the local panel's margins are keyed by the user id.
  board_->setDebugViewMargin("alice", {0.1, 0.1, 0.1, 0.1});
  // An empty user id must not disturb the margins just set for alice, which the frame checks below
  // confirm.
  board_->setDebugViewMargin("", {1, 1, 1, 1});  // refused
  Show(1);
  // Mode 1 has no log view, so the status view fills the content rectangle and its frame is the
  // first case above: 30, 20, 240, 160. The margin was set before the panel existed and still
  // applies.
  auto status = board_->localDashboard()->statusView();
  EXPECT_EQ(30, status->frame().origin.x);
  EXPECT_EQ(20, status->frame().origin.y);
  EXPECT_EQ(240, status->frame().size.width);
  EXPECT_EQ(160, status->frame().size.height);
  // This time the panel is already up, so the new margin has to move the existing status view
  // without another mode change.
  board_->setDebugViewMargin("bob", {10, 0, 0, 0});
  OnMain();
  EXPECT_EQ(10, board_->remoteDashboard("bob")->statusView()->frame().origin.y);
}

TEST(DashBoardLayout, StatusHeightDependsOnTheScreenWidthAndThePanelHeight) {
  // The screen size is shared by the whole process; it is saved here and put back at the end so
  // that other tests do not inherit 400 x 800.
  const KIVOSize screen = KIVOUtil::mainScreenSize();
  KIVOUtil::setMainScreenSize({400, 800});
  EXPECT_EQ(115, KIVODashBoardLayoutView::statusHeight(400, 600));
  // At the same width of 300 the height follows the panel: 50 for a panel 150 high, 80 for one 600
  // high.
  EXPECT_EQ(50, KIVODashBoardLayoutView::statusHeight(300, 150));
  EXPECT_EQ(80, KIVODashBoardLayoutView::statusHeight(300, 600));

  // A log panel: the log view starts 2 points below the status view.
  std::shared_ptr<KIVODashBoardLayoutView> panel;
  OnMain([&] { panel = KIVODashBoardLayoutView::initWithFrame(CGRect{{0, 0}, {300, 150}}, true); });
  // The status view takes 50 of the 150 points, the log view starts at 50 + 2 = 52 and gets the
  // remaining 150 - 52 = 98.
  const CGRect status = panel->statusView()->frame(), log = panel->logView()->frame();
  EXPECT_EQ(50, status.size.height);
  EXPECT_EQ(52, log.origin.y);
  EXPECT_EQ(98, log.size.height);
  OnMain([&] { panel->setLogEnabled(false); });
  EXPECT_FALSE(panel->logView());
  EXPECT_EQ(150, panel->statusView()->frame().size.height) << "alone, the status view fills the panel";
  KIVOUtil::setMainScreenSize(screen);
}

TEST_F(DashBoardTest, RemovingStreamsAndTheLocalPanel) {
  board_->appendRemoteLog("bob", "hello");
  Show(2);
  // Bob was set to type 2, so removing type 7 must leave his panel and log alone; only the removal
  // of type 2 below takes the panel, its view and the log text.
  board_->delRemote("bob", 7);
  OnMain();
  EXPECT_TRUE(board_->remoteDashboard("bob")) << "the sub stream changes nothing";
  EXPECT_EQ("hello", board_->remoteLog("bob"));
  board_->delRemote("bob", 2);
  OnMain();
  EXPECT_FALSE(board_->remoteDashboard("bob"));
  EXPECT_TRUE(remote_->subviews().empty());
  EXPECT_EQ("", board_->remoteLog("bob"));

  board_->appendLocalLog("before");
  board_->delLocal();
  OnMain();
  EXPECT_FALSE(board_->localDashboard());
  EXPECT_TRUE(local_->subviews().empty());
  // Removing the local panel also dropped its text: the new log holds neither "before" nor the
  // version line that otherwise comes first.
  board_->appendLocalLog("after");
  EXPECT_EQ("after", board_->localLog()) << "shown alone";
}

TEST_F(DashBoardTest, StatusTextsComeFromTheRecorder) {
  ZVCStatus::startRecord(kLocalId);
  ZVCStatus::startRecord("501");
  ZVCStatus::setValue(int64_t{3}, kLocalId, 15009, 2);
  // Width and height share one integer, width in the upper bits: (640 << 16) | 360 = 41943400,
  // which the status text must unpack to 640x360.
  ZVCStatus::setValue(int64_t{(640 << 16) | 360}, kLocalId, 4003, 2);
  ZVCStatus::setValue(int64_t{42}, kLocalId, 12002);
  // A fractional rate is cut, not rounded: 25.9 shows as 25.
  ZVCStatus::setValue(25.9, kLocalId, 4001, 2);
  ZVCStatus::setValue(std::string("10.0.0.9:8000"), kLocalId, 10001);
  ZVCStatus::setValue(int64_t{(1280 << 16) | 720}, "501", 5003, 2);
  ZVCStatus::setValue(int64_t{4}, "501", 17014, 2);

  Show(1);
  board_->updateStatus();
  OnMain();
  const std::string local = board_->localDashboard()->status();
  EXPECT_EQ(0, local.rfind("LOCAL:(alice)  RTT: 42ms\n", 0)) << local;
  EXPECT_NE(std::string::npos, local.find("RES: 640x360  FPS: 25-")) << local;
  EXPECT_NE(std::string::npos, local.find("QOS: ERR|")) << local;
  EXPECT_NE(std::string::npos, local.find("\nSVR: 10.0.0.9:8000")) << local;
  // The view gets its text on the main queue, hence the OnMain() before this; it must equal the
  // text the panel holds.
  EXPECT_EQ(local, board_->localDashboard()->statusView()->text());

  // No log line yet: no status for bob.
  EXPECT_EQ("", board_->remoteDashboard("bob")->status());
  board_->appendRemoteLog("bob", "first line");
  board_->updateStatus();
  // Read without draining the main queue: the panel's own status text is already set when
  // updateStatus() returns, and only the view's copy comes later.
  const std::string remote = board_->remoteDashboard("bob")->status();
  // 42 was recorded only under the local id, so the remote panel shows the local round trip time.
  // The B after the name stands for stream type 2.
  EXPECT_EQ(0, remote.rfind("REMOTE:(bob)B  RTT: 42ms\n", 0)) << remote;
  EXPECT_NE(std::string::npos, remote.find("RES: 1280x720")) << remote;
  EXPECT_NE(std::string::npos, remote.find("DERR: 4\n")) << remote;

  // 0x10003 must give the same letter as 3: the bits above the low 16 do not take part in the
  // choice.
  struct Letter {
    uint32_t type;
    const char* text;
  } letters[] = {{2, "B"}, {3, "S"}, {7, "Sub"}, {1, "A"}, {5, "u"}, {0x10003, "S"}};
  for (const Letter& l : letters) {
    // The two spaces end the match, so "S" cannot pass where "Sub" was produced.
    EXPECT_EQ(0, KIVODashBoard::remoteStatusText("k", l.type, "501", 0, 0).rfind(std::string("REMOTE:(k)") + l.text + "  "))
        << l.type;
  }
  for (auto [state, text] : {std::pair{0, "HOLD"}, {1, "UP"}, {2, "DOWN"}, {3, "ERR"}, {-1, "ERR"}}) {
    EXPECT_STREQ(text, KIVODashBoard::qosStateText(state));
  }

  // The status text is drawn, in the panel's colour, for a person to look at.
  OnMain();
  auto picture = board_->localDashboard()->statusView()->layerContents();
  ASSERT_TRUE(picture);
  size_t coloured = 0;
  // Four bytes a pixel, and `i + 3` keeps the last read inside the buffer. Only the exact colour
  // 255, 64, 129 counts, so blended edge pixels are left out.
  for (size_t i = 0; i + 3 < picture->rgba.size(); i += 4) {
    coloured += picture->rgba[i] == 255 && picture->rgba[i + 1] == 64 && picture->rgba[i + 2] == 129;
  }
  EXPECT_GT(coloured, 500u);
}

TEST(DashBoardLog, TheOldestLineGoesOncePastTheCap) {
  std::string log;
  KIVODashBoard::appendLine(log, "first");
  KIVODashBoard::appendLine(log, "second");
  EXPECT_EQ("first\nsecond", log);
  // Built to land on the cap: the text is 5 short of it, with "a" as its first line, and appending
  // "tail" adds a line feed and 4 characters.
  log.assign(KIVODashBoard::kMaxLogChars - 5, 'x');
  log.replace(0, 2, "a\n");
  KIVODashBoard::appendLine(log, "tail");  // exactly at the cap: kept whole
  EXPECT_EQ(KIVODashBoard::kMaxLogChars, log.size());
  KIVODashBoard::appendLine(log, "more");  // past it: one line goes
  // "more" adds 5, and dropping "a" with its line feed takes 2, so the log ends 3 above the cap.
  // One append removes one line, even if that does not bring the log back under the cap.
  EXPECT_EQ(KIVODashBoard::kMaxLogChars + 5 - 2, log.size());
  EXPECT_EQ('x', log[0]) << "the first line and its line feed went";
  EXPECT_EQ("\ntail\nmore", log.substr(log.size() - 10));
}

// Writers add and remove remote panels and log lines while the refresh
// runs: the refresh walks a copy of the keys (run under ThreadSanitizer).
TEST(DashBoardRace, RefreshWhileStreamsComeAndGo) {
  auto board = std::make_shared<KIVODashBoard>();
  std::vector<std::shared_ptr<ZVView>> containers;
  for (int i = 0; i < 8; ++i) containers.push_back(std::make_shared<ZVView>(CGRect{{0, 0}, {160, 90}}));
  board->showDebugView(2);
  // The refresh loop sets `refreshing` and the writer sets `stop`; both are atomic because each is
  // read on the other thread.
  std::atomic<bool> stop{false}, refreshing{false};
  std::thread writer([&] {
    // Start once the refresh runs, so the two overlap even under load.
    while (!refreshing) std::this_thread::yield();
    for (int round = 0; round < 300; ++round) {
      for (int i = 0; i < 8; ++i) {
        const std::string key = "u" + std::to_string(i);
        board->addRemote(key, containers[i], std::to_string(600 + i));
        // Types alternate between 2 and 3, while the removal below always names 2. So some
        // removals meet a stream of the other type: in round 0, u3 has just been set to 3.
        board->setRemote(key, 2 + (round + i) % 2);
        board->appendRemoteLog(key, "line " + std::to_string(round));
        if ((round + i) % 3 == 0) board->delRemote(key, 2);
      }
      // Hides at rounds 0, 100 and 200 and shows again at 50, 150 and 250, so panels are also
      // built and torn down under the refresh. The last switch leaves them shown.
      if (round % 50 == 0) board->showDebugView(round % 100 == 0 ? 0 : 2);
    }
    stop = true;
  });
  int refreshes = 0;
  // The body runs before the test of `stop`, so `refreshing` is set at least once; the writer
  // waits for it and would otherwise spin forever.
  do {
    board->updateStatus();
    ++refreshes;
    refreshing = true;
  } while (!stop);
  // The writer uses the board, the containers and the flags by reference, so it must end before
  // the final state is checked and they go out of scope.
  writer.join();
  board->updateStatus();
  // stop() must leave no remote panel, and after the main queue is drained, no subview in a
  // container, whatever state the writer ended in.
  board->stop();
  OnMain();
  EXPECT_GT(refreshes, 0);
  EXPECT_EQ(0u, board->remoteDashboardCount());
  for (const auto& c : containers) EXPECT_TRUE(c->subviews().empty());
}

}  // namespace
}  // namespace kivo::api
