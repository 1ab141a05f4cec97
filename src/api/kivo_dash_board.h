// KIVODashBoard: the room object's debug panels. Over the local preview and
// over each remote stream's view it lays a transparent panel
// (KIVODashBoardLayoutView): a status text rebuilt once a second from the
// status recorder and, in display mode 2, the stream's event log. Log texts
// are kept while panels are hidden, so showing them again restores them;
// each is capped at kMaxLogChars by dropping its oldest line per append.
//
// Threading: the room object calls from its engine queue; view work runs on
// the main queue (at once when already there). One non-recursive mutex
// guards every table and text, and no path takes it twice. updateStatus
// walks a copy of the keys taken under the mutex, reads the status values
// without it and hands each text to its panel under it; texts reach the
// text views asynchronously on the main queue, so it never waits for the
// main thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "api/kivo_cloud_types.h"
#include "pipeline/zv_view.h"

namespace kivo::api {

using zvmorvik::CGRect;
using zvmorvik::ZVTextView;
using zvmorvik::ZVView;

// A container view held weakly.
class KIVOWeakView {
 public:
  explicit KIVOWeakView(const std::shared_ptr<ZVView>& view) : view_(view) {}
  std::shared_ptr<ZVView> view() const { return view_.lock(); }
  void setView(const std::shared_ptr<ZVView>& view) { view_ = view; }

 private:
  std::weak_ptr<ZVView> view_;
};

// One panel: a status text view and, while the log is enabled, a log text
// view below it, laid out inside the margins. Main queue, except setStatus,
// setLog and the getters, which any thread may call (the texts reach the
// views on the main queue).
class KIVODashBoardLayoutView : public ZVView {
 public:
  static constexpr double kStatusHeightFullWidth = 115;
  static constexpr double kStatusHeightMax = 80;
  static constexpr double kLogGap = 2;

  static std::shared_ptr<KIVODashBoardLayoutView> initWithFrame(CGRect frame, bool logEnabled);
  explicit KIVODashBoardLayoutView(CGRect frame) : ZVView(frame) {}

  void setLogEnabled(bool enabled);
  void setStatus(const std::string& status);
  void setLog(const std::string& log);
  void setMargin(KIVOEdgeInsets margin);
  void layoutSubviews() override;

  std::string status() const;
  std::string log() const;
  bool logEnabled() const;
  KIVOEdgeInsets margin() const;
  std::shared_ptr<ZVTextView> statusView() const;
  std::shared_ptr<ZVTextView> logView() const;

  // The content rectangle: `bounds` inside the margins (all below 1.0 and
  // one non-zero: fractions of the frame's height and width; else points),
  // rounded outward to whole points.
  static CGRect contentRect(CGRect bounds, CGRect frame, KIVOEdgeInsets margin);
  // 115 when the content is exactly as wide as the main screen, else the
  // smaller of a third of the frame's height and 80.
  static double statusHeight(double contentWidth, double frameHeight);

 private:
  std::shared_ptr<ZVTextView> makeTextView();
  void showText(const std::shared_ptr<ZVTextView>& view, const std::string& text);

  mutable std::mutex mutex_;
  std::string status_;  // guarded by mutex_
  std::string log_;     // guarded by mutex_
  bool logEnabled_ = false;
  KIVOEdgeInsets margin_;                 // guarded by mutex_
  std::shared_ptr<ZVTextView> statusView_;  // guarded by mutex_
  std::shared_ptr<ZVTextView> logView_;     // guarded by mutex_
};

class KIVODashBoard : public std::enable_shared_from_this<KIVODashBoard> {
 public:
  static constexpr size_t kMaxLogChars = 512000;

  KIVODashBoard();
  KIVODashBoard(const KIVODashBoard&) = delete;
  KIVODashBoard& operator=(const KIVODashBoard&) = delete;

  void setUserId(const std::string& userId);
  // 0 or less hides every panel (logs kept), 1 status panels, 2 status and
  // log panels, more than 2 status panels only.
  void showDebugView(int64_t showType);
  // Margins of the local panel (key = the local user id) or of a remote
  // stream's panel; an empty key is refused with a log line.
  void setDebugViewMargin(const std::string& key, KIVOEdgeInsets margin);
  void addLocalWithParentView(const std::shared_ptr<ZVView>& view);
  // Ends the local panel and its log text.
  void delLocal();
  void appendLocalLog(const std::string& line);
  // The container of a remote stream and the user id its status values are
  // recorded under (each stored only when given).
  void addRemote(const std::string& key, const std::shared_ptr<ZVView>& view, const std::string& tinyId);
  void setRemote(const std::string& key, int64_t streamType);
  void appendRemoteLog(const std::string& key, const std::string& line);
  // Type 7 (sub stream) changes nothing.
  void delRemote(const std::string& key, int64_t streamType);
  // Rebuilds the status texts of every shown panel (engine queue).
  void updateStatus();
  // Removes all panels and forgets containers, user ids, margins and stream
  // types; log texts stay.
  void stop();

  bool enableRPS() const { return enableRPS_; }
  void setEnableRPS(bool enable) { enableRPS_ = enable; }
  std::shared_ptr<ZVView> localPreviewContainView() const;
  void setLocalPreviewContainView(const std::shared_ptr<ZVView>& view);

  // Read-backs (any thread).
  int64_t showType() const { return debugType_; }
  std::string userId() const;
  std::string localLog() const;
  std::string remoteLog(const std::string& key) const;
  std::shared_ptr<KIVODashBoardLayoutView> localDashboard() const;
  std::shared_ptr<KIVODashBoardLayoutView> remoteDashboard(const std::string& key) const;
  size_t remoteDashboardCount() const;

  // The status texts from the status recorder; CPU figures in percent.
  static std::string localStatusText(const std::string& userId, bool enableRPS, int64_t appCpu, int64_t sysCpu);
  static std::string remoteStatusText(const std::string& key, uint32_t streamType, const std::string& id,
                                      int64_t appCpu, int64_t sysCpu);
  // "HOLD", "UP", "DOWN", else "ERR".
  static const char* qosStateText(int64_t state);
  // `log` with `line` appended ("old\nline", or the line alone), its first
  // line dropped when the result is longer than kMaxLogChars.
  static void appendLine(std::string& log, const std::string& line);

 private:
  using Block = std::function<void(KIVODashBoard&)>;
  // At once on the main queue, else posted there holding the dashboard
  // weakly (skipped once it is gone).
  void runInMainThread(Block block);
  // Main queue, mutex held.
  void showDebugViewLocked();
  void stopWithResetData(bool reset);
  std::shared_ptr<KIVODashBoardLayoutView> makePanel(const std::shared_ptr<ZVView>& container, bool logEnabled,
                                                     const std::string& marginKey);

  std::atomic<int64_t> debugType_{0};
  std::atomic<bool> enableRPS_{true};
  mutable std::mutex dataMutex_;
  std::string userId_;                                        // guarded by dataMutex_
  std::shared_ptr<KIVODashBoardLayoutView> localDashboard_;  // guarded by dataMutex_
  std::string localLogMsg_;                                   // guarded by dataMutex_
  std::weak_ptr<ZVView> localPreviewContainView_;             // guarded by dataMutex_
  // By stream key; all guarded by dataMutex_.
  std::map<std::string, KIVOWeakView> previewContainViewDic_;
  std::map<std::string, std::shared_ptr<KIVODashBoardLayoutView>> remoteDashboardDict_;
  std::map<std::string, std::string> logMsgDic_;
  std::map<std::string, KIVOEdgeInsets> marginDic_;
  std::map<std::string, std::string> userIDDic_;
  std::map<std::string, uint32_t> userStreamTypeDic_;
};

}  // namespace kivo::api
