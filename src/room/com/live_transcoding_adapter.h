// LiveTranscodingAdapter: carries a cloud mix out through the live-
// transcoding service over HTTPS (JSON bodies), retrying by a fixed policy,
// and reports each result through REvuzTrancodingDelegate.
// Threads: the public operations may be called from any thread; they only
// change the task generation and the retry counters, wake the worker and
// post their work. Everything else runs on the adapter's own worker (its
// ZVCMessageLoop), one task at a time, including the blocking waits for an
// answer. mMutex guards every member; the worker holds it while it works
// and releases it while it waits, while it posts a request and while it
// reports. The HTTPS answer arrives on the HTTPS thread and is handed over
// under mMutex. Create it through a shared pointer (its tasks hold it
// weakly); call resetInfo() before dropping the last owner so that a
// running loop gives up at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "room/com/kivo_transcoding_config.h"

class ZVCMessageLoop;

namespace json {
class Object;
}

namespace zvmorvik {

// The receiver of publishing and mixing results. The adapter calls only
// onTranscodingUpdated (start and update) and onCancelTranscoding (stop),
// from its worker thread.
class REvuzTrancodingDelegate {
 public:
  virtual ~REvuzTrancodingDelegate() = default;
  virtual void onStreamPublished(int /*code*/, const std::string& /*msg*/) {}
  virtual void onStreamUnpublished(int /*code*/, const std::string& /*msg*/) {}
  virtual void onTranscodingUpdated(int /*code*/, const std::string& /*msg*/) {}
  virtual void onCancelTranscoding(int /*code*/, const std::string& /*msg*/) {}
  virtual void onStartPublishing(int /*code*/, const std::string& /*msg*/) {}
  virtual void onStopPublishing(int /*code*/, const std::string& /*msg*/) {}
};

// vsnprintf into a zeroed 4096-byte buffer (at most 4095 characters); the
// format text itself when formatting fails.
std::string KivoFormatString(const char* format, ...) __attribute__((format(printf, 1, 2)));

class LiveTranscodingAdapter : public std::enable_shared_from_this<LiveTranscodingAdapter> {
 public:
  // Request kinds of the retry decision and the answer handling.
  static constexpr int kKindStart = 2;
  static constexpr int kKindCancel = 3;
  static constexpr int kMaxRetries = 10;
  static constexpr int kAnswerWaitMs = 5000;
  static constexpr size_t kMaxMixUsers = 15;
  static constexpr const char* kInterfaceName = "set_live_mix_transcoding";

  // How long a wait of `nominalMs` really lasts (tests shorten them; by
  // default every wait lasts its nominal time). A wait still ends early
  // when what it waits for happens.
  enum class WaitKind { kAnswer, kRetryDelay };
  using WaitPolicy = std::function<std::chrono::milliseconds(WaitKind kind, int nominalMs)>;

  LiveTranscodingAdapter();
  ~LiveTranscodingAdapter();
  LiveTranscodingAdapter(const LiveTranscodingAdapter&) = delete;
  LiveTranscodingAdapter& operator=(const LiveTranscodingAdapter&) = delete;

  void setLiveTranscodingDelegate(std::weak_ptr<REvuzTrancodingDelegate> delegate);
  void updateUserInfo(long sdkAppId, std::string userSig, std::string userId);
  // After each successful enter: the room id text and private map key; a
  // start accepted before the enter is sent now.
  void updateEnterRoomInfo(std::string roomId, std::string privateMapKey);
  void updateInputMainStreamId(const std::string& streamId);
  // Forgets the room and the main stream id and invalidates running loops.
  void resetInfo();
  // Start or update, and stop; both return at once.
  void setLiveMixTranscoding(const KIVOTranscodingConfigInternal& config);
  void stopLiveMixTranscoding();

  // Pure helpers (any thread).
  // Checks and orders the users: 0 good, -1 bad (see the .cc).
  static int CheckMixUserParam(std::vector<KIVOMixUserInternal>& users);
  static bool isRetryRequest(int code, const std::string& body, int kind, bool singleInput);
  static int getDelayTime(int retry);
  // Percent-encodes every byte outside the unreserved set (RFC 3986).
  static std::string PercentEncode(const std::string& text);

  // Tests.
  void setWaitPolicyForTesting(WaitPolicy policy);
  std::string lastSessionIdForTesting();
  uint32_t mixTaskIndexForTesting();
  bool pendingStartForTesting();

 private:
  using Lock = std::unique_lock<std::mutex>;

  // Worker tasks.
  void StartTask(const KIVOTranscodingConfigInternal& config, uint32_t index);
  void StopTask(uint32_t index);
  void startMixStream(Lock& lk, uint32_t index);
  void cancelMixStream(Lock& lk, uint32_t index);
  // One POST and the wait for its answer; true when a code arrived.
  bool Attempt(Lock& lk, const std::string& url, const std::string& body, int kind, uint32_t index, int* code,
               std::string* answer);
  void OnAnswer(uint64_t serial, int code, const std::string& body);
  void Wait(Lock& lk, WaitKind kind, int nominalMs, const std::function<bool()>& done);
  // Reports through the delegate with mMutex released.
  void Report(Lock& lk, int kind, int code, const std::string& message);
  int parseResponeStr(Lock& lk, int code, const std::string& body, int kind);
  void reportTaskInfo(int type, const std::string& request, const std::string& response);

  // Bodies and ids (worker, mMutex held).
  std::string getMixPostData(std::string& outputStreamId);
  std::string getCancelMixPostData();
  std::string getReportMixPostData(int index);
  std::string getMixSeiData();
  std::string getServerUrl(const std::string& interfaceName);
  std::string getMyMainStreamId();
  std::string getStreamIdFromUser(const KIVOMixUserInternal& user, bool isMain);
  std::string getStreamId(const std::string& roomId, const std::string& userId, bool isMain);
  void AddCommonFields(json::Object& body);
  bool HasPicture() const { return mMixConfig.videoWidth != 0 || mMixConfig.videoHeight != 0; }

  std::mutex mMutex;
  std::condition_variable mCond;
  std::string mRoomId;
  std::string mUserId;
  std::string mInputMainStreamId;
  long mSdkAppId = 0;
  uint32_t mBizId = 0;
  uint32_t mAppId = 0;
  std::string mUserSig;  // secret: never logged
  std::string mPrivateMapKey;
  KIVOTranscodingConfigInternal mMixConfig;
  std::string mLastSessionId;
  std::weak_ptr<REvuzTrancodingDelegate> mDelegate;
  std::shared_ptr<ZVCMessageLoop> mMessageLoop;
  bool mbInitRoomInfo = false;
  bool mbPendingStart = false;
  bool mbDestroying = false;
  int32_t mStartRetryLeft = 0;
  int32_t mCancelRetryLeft = 0;
  uint32_t mixTaskIndex = 0;
  std::string mLastConfigText;
  std::string mLastCancelBody;
  // The attempt in flight: its serial (answers of other serials are
  // dropped), the code (-1: none yet; 0 answered; 1 failed) and the text.
  uint64_t mAttemptSerial = 0;
  int mAnswerCode = -1;
  std::string mAnswerText;
  std::mt19937 mRandom;
  WaitPolicy mWaitPolicy;
};

}  // namespace zvmorvik
