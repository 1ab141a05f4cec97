/*
 * Overlays the host's video views with debug panels, one for the local user and one per remote
 * key, each with a status text and optionally a log below it. Log lines, ids and margins collect
 * in the dashboard under dataMutex_ whether or not a panel exists; showDebugView then builds,
 * updates or drops panels to suit the debug mode. updateStatus composes the status texts from
 * ZVCStatus values and hands them to the panels, which post the drawing to the main queue. Where
 * both locks are needed, dataMutex_ is taken before a panel's mutex_.
 */
#include "api/kivo_dash_board.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

#include "api/kivo_cloud.h"
#include "api/kivo_util.h"
#include "base/log/zvc_log.h"
#include "base/status/zvc_status.h"
#include "base/util/zvc_system_util.h"
#include "platform/dispatch_queue.h"

namespace kivo::api {

namespace {

using zvmorvik::ZVCStatus;

// A macro rather than a function, so that file, line and function name are those of the place that
// logs.
#define DASH_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

// Status id of the local side: the largest unsigned 64-bit number, as text. remoteStatusText also
// reads its RTT under this id.
constexpr const char* kLocalStatusId = "18446744073709551615";
// 16 + 2, the flexible-height and flexible-width bits of UIKit's autoresizing mask, so the panel
// follows its container's size.
constexpr uint32_t kFlexibleWidthAndHeight = 18;
constexpr double kTextInset = 5;
constexpr double kFontSize = 15;
constexpr std::array<double, 4> kTextColor{1.0, 64.0 / 255.0, 129.0 / 255.0, 1.0};

bool OnMain() { return platform::DispatchQueue::Main().IsCurrent(); }

// The results go straight into snprintf as variadic arguments, where %lld needs exactly a long
// long; hence the cast here and in the overloads below.
long long I(const char* id, int32_t key) { return static_cast<long long>(ZVCStatus::intValueForID(id, key)); }
long long I(const char* id, int32_t key, uint16_t key2) {
  return static_cast<long long>(ZVCStatus::intValueForID(id, key, key2));
}
// The cast drops the fraction: 14.9 is shown as 14.
long long D(const char* id, int32_t key, uint16_t key2) {
  return static_cast<long long>(ZVCStatus::doubleValueForID(id, key, key2));
}

bool AnyMargin(const KIVOEdgeInsets& m) { return m.top != 0 || m.left != 0 || m.bottom != 0 || m.right != 0; }

}  // namespace

// ---- panel ----

std::shared_ptr<KIVODashBoardLayoutView> KIVODashBoardLayoutView::initWithFrame(CGRect frame, bool logEnabled) {
  // The text views are added after construction because makeTextView calls addSubview on a panel
  // that is already owned by a shared_ptr. The closing layoutSubviews needs statusView_ to be
  // stored, or it returns without placing anything.
  auto panel = std::make_shared<KIVODashBoardLayoutView>(frame);
  panel->logEnabled_ = logEnabled;
  auto status = panel->makeTextView();
  std::shared_ptr<ZVTextView> log = logEnabled ? panel->makeTextView() : nullptr;
  {
    std::lock_guard<std::mutex> lock(panel->mutex_);
    panel->statusView_ = status;
    panel->logView_ = log;
  }
  panel->setAutoresizingMask(kFlexibleWidthAndHeight);
  panel->layoutSubviews();
  return panel;
}

// Adds the new view to the panel but does not store it; the caller puts it into statusView_ or
// logView_ under mutex_ and lays out again, as the view starts with an empty frame.
std::shared_ptr<ZVTextView> KIVODashBoardLayoutView::makeTextView() {
  auto view = std::make_shared<ZVTextView>(CGRect{});
  view->setBackgroundClear(true);
  view->setTextColor(kTextColor);
  view->setEditable(false);
  view->setFontSize(kFontSize);
  view->setContentInset(kTextInset);
  addSubview(view);
  return view;
}

// Always posts, even from the main queue, so the text changes after the caller has returned. The
// block holds the view strongly, so a view removed in the meantime still exists when it runs. A
// null view, such as the log view while the log is off, is skipped.
void KIVODashBoardLayoutView::showText(const std::shared_ptr<ZVTextView>& view, const std::string& text) {
  if (!view) return;
  platform::DispatchQueue::Main().Async([view, text] {
    view->setText(text);
    view->presentText();
  });
}

void KIVODashBoardLayoutView::setLogEnabled(bool enabled) {
  if (enabled == logEnabled_) return;
  logEnabled_ = enabled;
  // The view is taken out under the lock but removed from its parent after it, because
  // layoutSubviews locks mutex_ again and std::mutex is not recursive. log_ is kept for the next
  // time the log is enabled.
  if (!enabled) {
    std::shared_ptr<ZVTextView> log;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      log = std::move(logView_);
      logView_.reset();
    }
    if (log) log->removeFromSuperview();
    layoutSubviews();  // the status view takes the freed room
    return;
  }
  auto view = makeTextView();
  std::string text;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    logView_ = view;
    // setLog stores its text even while there is no log view, so a newly made view starts with the
    // text collected so far.
    text = log_;
  }
  showText(view, text);
  layoutSubviews();
}

void KIVODashBoardLayoutView::setStatus(const std::string& status) {
  std::shared_ptr<ZVTextView> view;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // updateStatus may deliver the same text repeatedly; an unchanged one posts nothing to the
    // main queue.
    if (status == status_) return;
    status_ = status;
    view = statusView_;
  }
  showText(view, status);
}

// Takes the whole log, not a new line, and replaces what is shown. With the log off the text is
// only stored.
void KIVODashBoardLayoutView::setLog(const std::string& log) {
  std::shared_ptr<ZVTextView> view;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (log == log_) return;
    log_ = log;
    view = logView_;
  }
  showText(view, log);
}

// The lock is released before the layout, which takes it again to read margin_.
void KIVODashBoardLayoutView::setMargin(KIVOEdgeInsets margin) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    margin_ = margin;
  }
  layoutSubviews();
}

// Works out the area left for the text views. Margins are fractions of the frame if at least one
// is non-zero and all four are below 1; otherwise they are plain lengths. One margin of 1 or more
// makes all four lengths: top 0.1 with left 10 means 0.1, not a tenth of the height.
CGRect KIVODashBoardLayoutView::contentRect(CGRect bounds, CGRect frame, KIVOEdgeInsets m) {
  if (AnyMargin(m) && m.top < 1.0 && m.left < 1.0 && m.bottom < 1.0 && m.right < 1.0) {
    m.top *= frame.size.height;
    m.bottom *= frame.size.height;
    m.left *= frame.size.width;
    m.right *= frame.size.width;
  }
  // Rounds outwards to whole coordinates, so the area never shrinks by rounding. With bounds and
  // frame 375 wide and left and right both 0.1, the edges 37.5 and 337.5 become 37 and 338, a
  // width of 301.
  const double x0 = std::floor(bounds.origin.x + m.left);
  const double y0 = std::floor(bounds.origin.y + m.top);
  const double x1 = std::ceil(bounds.origin.x + bounds.size.width - m.right);
  const double y1 = std::ceil(bounds.origin.y + bounds.size.height - m.bottom);
  // Margins that together exceed the bounds give a size of zero rather than a negative one.
  return CGRect{{x0, y0}, {std::max(0.0, x1 - x0), std::max(0.0, y1 - y0)}};
}

double KIVODashBoardLayoutView::statusHeight(double contentWidth, double frameHeight) {
  // An exact comparison: only content as wide as the main screen gets the fixed height. Other
  // widths get a third of the frame height, up to kStatusHeightMax; a frame 300 high gives at most
  // 100.
  if (contentWidth == KIVOUtil::mainScreenSize().width) return kStatusHeightFullWidth;
  return std::min(frameHeight / 3.0, kStatusHeightMax);
}

void KIVODashBoardLayoutView::layoutSubviews() {
  std::shared_ptr<ZVTextView> status, log;
  KIVOEdgeInsets margin;
  {
    // Views and margin are copied so that the setFrame calls below run without the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    status = statusView_;
    log = logView_;
    margin = margin_;
  }
  if (!status) return;
  const CGRect rect = contentRect(bounds(), frame(), margin);
  if (!log) {
    status->setFrame(rect);
    // The status view may have been scrolled while it was smaller; once it fills the whole area it
    // starts at the top again.
    status->setContentOffset({0, 0});
    return;
  }
  const double h = statusHeight(rect.size.width, frame().size.height);
  status->setFrame(CGRect{rect.origin, {rect.size.width, h}});
  // The log takes what is left below the status view and the gap, or zero height when nothing is
  // left.
  log->setFrame(CGRect{{rect.origin.x, rect.origin.y + h + kLogGap},
                       {rect.size.width, std::max(0.0, rect.size.height - h - kLogGap)}});
}

std::string KIVODashBoardLayoutView::status() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

std::string KIVODashBoardLayoutView::log() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_;
}

bool KIVODashBoardLayoutView::logEnabled() const { return logEnabled_; }

KIVOEdgeInsets KIVODashBoardLayoutView::margin() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return margin_;
}

std::shared_ptr<ZVTextView> KIVODashBoardLayoutView::statusView() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return statusView_;
}

std::shared_ptr<ZVTextView> KIVODashBoardLayoutView::logView() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return logView_;
}

// ---- dashboard ----

KIVODashBoard::KIVODashBoard() : localLogMsg_("morvik sdk version: " + KIVOCloud::getSDKVersion()) {}

// Runs the block at once when already on the main queue, otherwise posts it. Callers must not hold
// dataMutex_, because the blocks lock it themselves and the immediate call would deadlock. A
// posted block holds the dashboard weakly and is dropped if the dashboard is gone by then.
void KIVODashBoard::runInMainThread(Block block) {
  if (!block) return;
  if (OnMain()) {
    block(*this);
    return;
  }
  std::weak_ptr<KIVODashBoard> weak = weak_from_this();
  platform::DispatchQueue::Main().Async([weak, block = std::move(block)] {
    if (auto self = weak.lock()) block(*self);
  });
}

void KIVODashBoard::setUserId(const std::string& userId) {
  std::lock_guard<std::mutex> lock(dataMutex_);
  userId_ = userId;
}

std::string KIVODashBoard::userId() const {
  std::lock_guard<std::mutex> lock(dataMutex_);
  return userId_;
}

void KIVODashBoard::showDebugView(int64_t showType) {
  // Stored before the block is queued. The block reads debugType_ when it runs, so several quick
  // calls all apply the latest mode.
  debugType_ = showType;
  runInMainThread([](KIVODashBoard& self) {
    std::lock_guard<std::mutex> lock(self.dataMutex_);
    self.showDebugViewLocked();
  });
}

std::shared_ptr<KIVODashBoardLayoutView> KIVODashBoard::makePanel(const std::shared_ptr<ZVView>& container,
                                                                  bool logEnabled, const std::string& marginKey) {
  auto panel = KIVODashBoardLayoutView::initWithFrame(container->bounds(), logEnabled);
  // A margin set before the panel existed is picked up here; without one the panel fills its
  // container.
  auto it = marginDic_.find(marginKey);
  panel->setMargin(it == marginDic_.end() ? KIVOEdgeInsets{} : it->second);
  return panel;
}

// Brings the panels in line with debugType_: 0 or less removes them, 2 shows status and log, other
// positive values show the status alone. Runs on the main queue with dataMutex_ held by the
// caller.
void KIVODashBoard::showDebugViewLocked() {
  const int64_t mode = debugType_;
  if (mode <= 0) {
    // The panels are about to be dropped, so their log texts are saved first; the next show puts
    // them back through place.
    if (localDashboard_) localLogMsg_ = localDashboard_->log();
    for (const auto& [key, weak] : previewContainViewDic_) {
      auto it = remoteDashboardDict_.find(key);
      if (it == remoteDashboardDict_.end()) continue;
      std::string log = it->second->log();
      if (!log.empty()) logMsgDic_[key] = std::move(log);
    }
    stopWithResetData(false);
    return;
  }
  const bool logEnabled = mode == 2;
  // Serves new and existing panels alike, so a mode change reuses the panel and only switches its
  // log on or off. A null log leaves the panel's present text alone.
  auto place = [logEnabled](const std::shared_ptr<KIVODashBoardLayoutView>& panel,
                            const std::shared_ptr<ZVView>& container, const std::string* log) {
    container->addSubview(panel);
    panel->setFrame(container->bounds());
    panel->setLogEnabled(logEnabled);
    if (log) panel->setLog(*log);
  };
  if (auto container = localPreviewContainView_.lock()) {
    if (!localDashboard_) localDashboard_ = makePanel(container, logEnabled, userId_);
    place(localDashboard_, container, localLogMsg_.empty() ? nullptr : &localLogMsg_);
  }
  for (const auto& [key, weak] : previewContainViewDic_) {
    auto container = weak.view();
    // Checked before remoteDashboardDict_[key] can insert an entry. Other methods use the map's
    // panels without a null check, so a key whose container is gone must not leave an empty one
    // behind.
    if (!container) continue;
    auto& panel = remoteDashboardDict_[key];
    if (!panel) panel = makePanel(container, logEnabled, key);
    auto log = logMsgDic_.find(key);
    place(panel, container, log == logMsgDic_.end() ? nullptr : &log->second);
  }
}

// Needs dataMutex_ held by the caller. With reset false only the panels go, and a later
// showDebugView can rebuild them from the remaining maps. With reset true the ids, margins, remote
// containers and stream types go too, while the log texts stay.
void KIVODashBoard::stopWithResetData(bool reset) {
  if (localDashboard_) localDashboard_->removeFromSuperview();
  localDashboard_.reset();
  for (auto& [key, panel] : remoteDashboardDict_) panel->removeFromSuperview();
  remoteDashboardDict_.clear();
  if (!reset) return;
  userIDDic_.clear();
  marginDic_.clear();
  previewContainViewDic_.clear();
  userStreamTypeDic_.clear();
}

void KIVODashBoard::setDebugViewMargin(const std::string& key, KIVOEdgeInsets margin) {
  if (key.empty()) {
    DASH_LOG(kLevelError, "setDebugViewMargin returned due to empty userId!");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(dataMutex_);
    // Stored even when no panel exists yet, for makePanel to find later.
    marginDic_[key] = margin;
  }
  runInMainThread([key, margin](KIVODashBoard& self) {
    std::shared_ptr<KIVODashBoardLayoutView> panel;
    {
      std::lock_guard<std::mutex> lock(self.dataMutex_);
      // The local panel is not in remoteDashboardDict_; the local user's id selects it instead.
      if (key == self.userId_) {
        panel = self.localDashboard_;
      } else if (auto it = self.remoteDashboardDict_.find(key); it != self.remoteDashboardDict_.end()) {
        panel = it->second;
      }
    }
    if (panel) panel->setMargin(margin);
  });
}

void KIVODashBoard::addLocalWithParentView(const std::shared_ptr<ZVView>& view) {
  std::lock_guard<std::mutex> lock(dataMutex_);
  localPreviewContainView_ = view;
}

std::shared_ptr<ZVView> KIVODashBoard::localPreviewContainView() const {
  std::lock_guard<std::mutex> lock(dataMutex_);
  return localPreviewContainView_.lock();
}

void KIVODashBoard::setLocalPreviewContainView(const std::shared_ptr<ZVView>& view) { addLocalWithParentView(view); }

void KIVODashBoard::delLocal() {
  std::shared_ptr<KIVODashBoardLayoutView> panel;
  std::shared_ptr<ZVView> container;
  {
    std::lock_guard<std::mutex> lock(dataMutex_);
    localLogMsg_.clear();
    panel = std::move(localDashboard_);
    localDashboard_.reset();
    container = localPreviewContainView_.lock();
    localPreviewContainView_.reset();
  }
  if (!panel && !container) return;
  // The container's last reference, if any, is released on the main queue.
  runInMainThread([panel, container](KIVODashBoard&) {
    if (panel) panel->removeFromSuperview();
  });
}

// Adds a line and, if the text then exceeds kMaxLogChars, drops the oldest line. Adding "c" to
// "a", "b" gives three lines, or "b", "c" when over the limit. At most one line goes per call, and
// a text without a line break is kept whole.
void KIVODashBoard::appendLine(std::string& log, const std::string& line) {
  if (log.empty()) {
    log = line;
  } else {
    log.reserve(log.size() + 1 + line.size());
    log.push_back('\n');
    log.append(line);
  }
  if (log.size() > kMaxLogChars) {
    const size_t newline = log.find('\n');
    if (newline != std::string::npos) log.erase(0, newline + 1);
  }
}

void KIVODashBoard::appendLocalLog(const std::string& line) {
  // The line is passed as an argument to "%s", so percent signs in it are printed as they are.
  DASH_LOG(kLevelError, "event:%s", line.c_str());
  std::lock_guard<std::mutex> lock(dataMutex_);
  appendLine(localLogMsg_, line);
  if (localDashboard_) localDashboard_->setLog(localLogMsg_);
}

std::string KIVODashBoard::localLog() const {
  std::lock_guard<std::mutex> lock(dataMutex_);
  return localLogMsg_;
}

void KIVODashBoard::addRemote(const std::string& key, const std::shared_ptr<ZVView>& view, const std::string& tinyId) {
  {
    std::lock_guard<std::mutex> lock(dataMutex_);
    // A null view or empty tinyId keeps what was stored before, so either can be supplied by a
    // later call.
    if (view) previewContainViewDic_.insert_or_assign(key, KIVOWeakView(view));
    if (!tinyId.empty()) userIDDic_[key] = tinyId;
  }
  // Applies the current mode again so that the new container gets its panel. This must stay
  // outside the locked block: on the main queue the work runs immediately and locks dataMutex_
  // itself.
  showDebugView(debugType_);
}

void KIVODashBoard::setRemote(const std::string& key, int64_t streamType) {
  std::lock_guard<std::mutex> lock(dataMutex_);
  userStreamTypeDic_[key] = static_cast<uint32_t>(streamType);
}

void KIVODashBoard::appendRemoteLog(const std::string& key, const std::string& line) {
  DASH_LOG(kLevelError, "event:%s", line.c_str());
  std::lock_guard<std::mutex> lock(dataMutex_);
  // Creates the entry on the first line for a key. updateStatus walks this map, so a remote panel
  // gets status texts only once its key has an entry here.
  std::string& log = logMsgDic_[key];
  appendLine(log, line);
  if (auto it = remoteDashboardDict_.find(key); it != remoteDashboardDict_.end()) it->second->setLog(log);
}

std::string KIVODashBoard::remoteLog(const std::string& key) const {
  std::lock_guard<std::mutex> lock(dataMutex_);
  auto it = logMsgDic_.find(key);
  return it == logMsgDic_.end() ? std::string() : it->second;
}

void KIVODashBoard::delRemote(const std::string& key, int64_t streamType) {
  // Type 7, labelled "Sub" in remoteStatusText, leaves the key's panel and data in place.
  if (streamType == 7) return;
  std::shared_ptr<KIVODashBoardLayoutView> panel;
  {
    std::lock_guard<std::mutex> lock(dataMutex_);
    marginDic_.erase(key);
    logMsgDic_.erase(key);
    userStreamTypeDic_.erase(key);
    previewContainViewDic_.erase(key);
    userIDDic_.erase(key);
    if (auto it = remoteDashboardDict_.find(key); it != remoteDashboardDict_.end()) {
      // Moved out so that the view is detached on the main queue, after dataMutex_ has been
      // released.
      panel = std::move(it->second);
      remoteDashboardDict_.erase(it);
    }
  }
  if (!panel) return;
  runInMainThread([panel](KIVODashBoard&) { panel->removeFromSuperview(); });
}

std::shared_ptr<KIVODashBoardLayoutView> KIVODashBoard::localDashboard() const {
  std::lock_guard<std::mutex> lock(dataMutex_);
  return localDashboard_;
}

std::shared_ptr<KIVODashBoardLayoutView> KIVODashBoard::remoteDashboard(const std::string& key) const {
  std::lock_guard<std::mutex> lock(dataMutex_);
  auto it = remoteDashboardDict_.find(key);
  return it == remoteDashboardDict_.end() ? nullptr : it->second;
}

size_t KIVODashBoard::remoteDashboardCount() const {
  std::lock_guard<std::mutex> lock(dataMutex_);
  return remoteDashboardDict_.size();
}

void KIVODashBoard::stop() {
  // Held strongly: the room object drops the dashboard right after this,
  // and its panels must still leave the host's views.
  auto finish = [](KIVODashBoard& self) {
    std::lock_guard<std::mutex> lock(self.dataMutex_);
    self.stopWithResetData(true);
  };
  if (OnMain()) {
    finish(*this);
    return;
  }
  // Empty when no shared_ptr owns the dashboard, which includes a call from its destructor. There
  // is then nothing to keep alive for a posted block, so the cleanup runs right here.
  auto self = weak_from_this().lock();
  if (!self) {
    finish(*this);
    return;
  }
  platform::DispatchQueue::Main().Async([self, finish] { finish(*self); });
}

// ---- status texts ----

const char* KIVODashBoard::qosStateText(int64_t state) {
  switch (state) {
    case 0:
      return "HOLD";
    case 1:
      return "UP";
    case 2:
      return "DOWN";
    default:
      return "ERR";
  }
}

std::string KIVODashBoard::localStatusText(const std::string& userId, bool enableRPS, int64_t appCpu,
                                           int64_t sysCpu) {
  const char* id = kLocalStatusId;
  // Width and height share one value, width in the upper bits: 640x360 is stored as 640 * 65536 +
  // 360 = 41943400.
  const long long res = I(id, 4003, 2);
  const std::string server = ZVCStatus::stringValueForID(id, 10001);
  char text[1024];
  // Arguments must follow the format's order one by one. The first BIT figure comes from a
  // different key when enableRPS is set. Text beyond 1023 bytes is cut; the server string stands
  // last, so it is the first to lose its end.
  std::snprintf(text, sizeof(text),
                "LOCAL:(%s)  RTT: %lldms\nSEND: %lldkbps  LOSS: %lld-%lld-%lld-%lld|%lld-%lld-%lld-%lld|%lld%%\n"
                "BIT: %lld|%lld|%lldkbps  RES: %lldx%lld  FPS: %lld-%lld\nFEC: %lld%%|%lld%%  ARQ: %lld|%lldkbps "
                "RPS: %lld\nCPU: %lld%%|%lld%%  QOS: %s|%lldkbps|%lld-%lld\nSVR: %s",
                userId.c_str(), I(id, 12002), I(id, 12001), I(id, 13011, 2), I(id, 13012, 2), I(id, 13013, 2),
                I(id, 13010, 2), I(id, 14011), I(id, 14012), I(id, 14013), I(id, 14010), I(id, 12003),
                enableRPS ? I(id, 13002, 2) : I(id, 4002, 2), I(id, 13002, 3), I(id, 14002), res >> 16,
                res & 0xFFFF, D(id, 4001, 2), D(id, 13014, 2), I(id, 13004, 2), I(id, 14006), I(id, 13008, 2),
                I(id, 14008), I(id, 13007, 2), static_cast<long long>(appCpu), static_cast<long long>(sysCpu),
                qosStateText(I(id, 15009, 2)), I(id, 15002, 2), I(id, 15010, 2), I(id, 15005, 2), server.c_str());
  return text;
}

std::string KIVODashBoard::remoteStatusText(const std::string& key, uint32_t streamType, const std::string& userId,
                                            int64_t appCpu, int64_t sysCpu) {
  // The low 16 bits select the values to read and the letter after the key. A key without a stored
  // type arrives as 0 and shows "u".
  const auto t = static_cast<uint16_t>(streamType & 0xFFFF);
  const char* letter = t == 2 ? "B" : t == 3 ? "S" : t == 7 ? "Sub" : t == 1 ? "A" : "u";
  // Despite its name, userId is the tinyId stored by addRemote, or empty if none was given. Values
  // are looked up by it, while the heading shows the key.
  const char* id = userId.c_str();
  const long long res = I(id, 5003, t);
  char text[1536];
  // RECV is the sum of two values. Keys 17005 and 18007 are each printed twice, in LOSS and again
  // in FEC, so a change to one place leaves the other as it was.
  std::snprintf(text, sizeof(text),
                "REMOTE:(%s)%s  RTT: %lldms\nRECV: %lldkbps  LOSS: %lld-%lld-%lld%%|%lld-%lld-%lld%%|%lld%%\n"
                "BIT: %lld|%lldkbps  RES: %lldx%lld  FPS: %lld-%lld\nFEC: %lld-%lld-%lld%%|%lld-%lld-%lld%%    ARQ: "
                "%lld-%lld|%lld-%lld\nCPU: %lld%%|%lld%%   RPS: %lld   LFR: %lld   DERR: %lld\nJIT: "
                "%lld,%lld|%lld,%lld|%lld  p2pDelay:%lld a_avgp2p:%lld a_netp2p:%lld v_netp2p:%lld ADROP: "
                "%lld\nQUALITY: %lld   LEN: %lld",
                key.c_str(), letter, I(kLocalStatusId, 12002), I(id, 18001) + I(id, 17001, t), I(id, 17010, t),
                I(id, 17005, t), I(id, 17011, t), I(id, 18013), I(id, 18007), I(id, 18014), I(id, 16002),
                I(id, 17002, t), I(id, 18002), res >> 16, res & 0xFFFF, D(id, 6002, t), D(id, 17003, t),
                I(id, 17007, t), I(id, 17005, t), I(id, 17006, t), I(id, 18009), I(id, 18007), I(id, 18008),
                I(id, 17009, t), I(id, 17008, t), I(id, 18012), I(id, 18010), static_cast<long long>(appCpu),
                static_cast<long long>(sysCpu), I(id, 17012, t), I(id, 17013, t), I(id, 17014, t), I(id, 2007),
                I(id, 6104, t), I(id, 6105, t), I(id, 6106, t), I(id, 2021), I(id, 18042), I(id, 18045),
                I(id, 18044), I(id, 17025, t), I(id, 18015), I(id, 18023), I(id, 18016));
  return text;
}

// Works in three steps: copy the keys under the lock, read values and build texts without it, then
// lock again to deliver them. Logging and panel changes are therefore not held up while the texts
// are built.
void KIVODashBoard::updateStatus() {
  struct Remote {
    std::string key;
    uint32_t type = 0;
    std::string id;
  };
  std::string userId;
  bool local = false;
  std::vector<Remote> remotes;
  {
    // Only the keys and their lookups are copied here; panels without a
    // text to show are skipped before any status value is read.
    std::lock_guard<std::mutex> lock(dataMutex_);
    userId = userId_;
    local = localDashboard_ != nullptr;
    remotes.reserve(logMsgDic_.size());
    for (const auto& [key, log] : logMsgDic_) {
      if (remoteDashboardDict_.find(key) == remoteDashboardDict_.end()) continue;
      Remote r;
      r.key = key;
      if (auto t = userStreamTypeDic_.find(key); t != userStreamTypeDic_.end()) r.type = t->second;
      if (auto u = userIDDic_.find(key); u != userIDDic_.end()) r.id = u->second;
      remotes.push_back(std::move(r));
    }
  }
  if (!local && remotes.empty()) return;
  // Turns a fraction into whole percent, dropping the rest: 0.256 becomes 25. Read once, so the
  // panels of one update show the same figures.
  const auto appCpu = static_cast<int64_t>(zvmorvik::ZVCSystemUtil::getAppCpuUsage() * 100.0f);
  const auto sysCpu = static_cast<int64_t>(zvmorvik::ZVCSystemUtil::getSysCpuUsage() * 100.0f);
  std::string localText;
  if (local) localText = localStatusText(userId, enableRPS_, appCpu, sysCpu);
  std::vector<std::pair<std::string, std::string>> texts;
  texts.reserve(remotes.size());
  for (const Remote& r : remotes) {
    texts.emplace_back(r.key, remoteStatusText(r.key, r.type, r.id, appCpu, sysCpu));
  }
  // Panels may have gone while the lock was free, so each is looked up again and missing ones are
  // skipped.
  std::lock_guard<std::mutex> lock(dataMutex_);
  if (local && localDashboard_) localDashboard_->setStatus(localText);
  for (const auto& [key, text] : texts) {
    if (auto it = remoteDashboardDict_.find(key); it != remoteDashboardDict_.end()) it->second->setStatus(text);
  }
}

}  // namespace kivo::api
