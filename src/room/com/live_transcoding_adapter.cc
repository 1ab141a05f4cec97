// The live-transcoding client's public operations and its start and cancel
// loops. A start or cancel is tried once and retried up to 10 times with
// waits of 1000, 1000, 2000, 2000, 2000, then 5000 ms between attempts;
// each attempt waits up to 5000 ms for its answer. Every start, stop and
// reset advances the task generation, which makes a running start give up
// at its next wake-up.
#include "room/com/live_transcoding_adapter.h"

#include <cstdarg>
#include <cstdio>
#include <map>
#include <utility>

#include "base/buffer/zv_copy_on_write_buffer.h"
#include "base/log/zvc_log.h"
#include "base/loop/zvc_message_loop.h"
#include "net/https/ckivo_http_send_recv.h"
#include "telemetry/online_log.h"

// A macro rather than a function, so that the file, line and function in the log are the caller's.
#define LTA_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace zvmorvik {

// Formats into a fixed buffer, so a result longer than 4095 characters is cut there. If vsnprintf
// fails with a negative count, the caller gets the format text itself, unexpanded.
std::string KivoFormatString(const char* format, ...) {
  char buffer[4096] = {0};
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  if (n < 0) return format;
  return buffer;
}

LiveTranscodingAdapter::LiveTranscodingAdapter()
    : mMessageLoop(std::make_shared<ZVCMessageLoop>()), mRandom(std::random_device{}()) {}

LiveTranscodingAdapter::~LiveTranscodingAdapter() {
  LTA_LOG(kLevelInfo, "retryAddPublishUrlInner ~LiveTranscodingAdapter");
  {
    // This lock needs its own scope: resetInfo() below takes the same mutex, which is not
    // recursive.
    std::lock_guard<std::mutex> lock(mMutex);
    mbDestroying = true;
  }
  resetInfo();
  // The worker ends by itself once its queued tasks (which find the
  // adapter gone) have run.
  mMessageLoop->stop();
}

void LiveTranscodingAdapter::setLiveTranscodingDelegate(std::weak_ptr<REvuzTrancodingDelegate> delegate) {
  std::lock_guard<std::mutex> lock(mMutex);
  mDelegate = std::move(delegate);
}

void LiveTranscodingAdapter::updateUserInfo(long sdkAppId, std::string userSig, std::string userId) {
  std::lock_guard<std::mutex> lock(mMutex);
  mSdkAppId = sdkAppId;
  mUserSig = std::move(userSig);
  mUserId = std::move(userId);
}

// Stores the room data and replays a start that StartTask parked because no room was known. The
// parked configuration is copied under the lock but handed on after it is released, because
// setLiveMixTranscoding locks mMutex itself. mbPendingStart stays set here; StartTask clears it
// when the replay gets that far.
void LiveTranscodingAdapter::updateEnterRoomInfo(std::string roomId, std::string privateMapKey) {
  KIVOTranscodingConfigInternal pending;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mRoomId = std::move(roomId);
    mPrivateMapKey = std::move(privateMapKey);
    mbInitRoomInfo = true;
    if (!mbPendingStart) return;
    pending = mMixConfig;
  }
  setLiveMixTranscoding(pending);
}

void LiveTranscodingAdapter::updateInputMainStreamId(const std::string& streamId) {
  std::lock_guard<std::mutex> lock(mMutex);
  mInputMainStreamId = streamId;
}

void LiveTranscodingAdapter::resetInfo() {
  LTA_LOG(kLevelInfo, "LiveTranscodingAdapter::resetInfo()");
  std::lock_guard<std::mutex> lock(mMutex);
  mStartRetryLeft = 0;
  mCancelRetryLeft = 0;
  mInputMainStreamId.clear();
  // Starts that are still queued carry an older index and are dropped by StartTask; one that is
  // waiting is woken by the notify below. With mbInitRoomInfo false, later starts are parked until
  // updateEnterRoomInfo.
  ++mixTaskIndex;
  mbInitRoomInfo = false;
  mCond.notify_all();
}

// Returns at once; the work and its outcome happen on the worker. The new index is taken under the
// same lock that wakes the waits, so a woken start already sees that it has been superseded.
void LiveTranscodingAdapter::setLiveMixTranscoding(const KIVOTranscodingConfigInternal& config) {
  uint32_t index = 0;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mStartRetryLeft = 0;
    mCancelRetryLeft = 0;
    index = ++mixTaskIndex;
    mCond.notify_all();
    mLastConfigText = config.to_string();
  }
  LTA_LOG(kLevelInfo, "setLiveMixTranscoding()");
  // The task gets its own copy of the configuration and only a weak reference, so a queued task
  // neither depends on the caller's record nor keeps the adapter alive.
  mMessageLoop->PostTask([weak = weak_from_this(), config, index] {
    if (auto self = weak.lock()) self->StartTask(config, index);
  });
}

void LiveTranscodingAdapter::stopLiveMixTranscoding() {
  uint32_t index = 0;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mStartRetryLeft = 0;
    mCancelRetryLeft = 0;
    // Advancing the index here, not in StopTask, interrupts a running start right away. Otherwise
    // the queued stop would have to sit behind all of that start's retries.
    index = ++mixTaskIndex;
    mCond.notify_all();
  }
  LTA_LOG(kLevelInfo, "stopLiveMixTranscoding()");
  mMessageLoop->PostTask([weak = weak_from_this(), index] {
    if (auto self = weak.lock()) self->StopTask(index);
  });
}

void LiveTranscodingAdapter::setWaitPolicyForTesting(WaitPolicy policy) {
  std::lock_guard<std::mutex> lock(mMutex);
  mWaitPolicy = std::move(policy);
}

std::string LiveTranscodingAdapter::lastSessionIdForTesting() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mLastSessionId;
}

bool LiveTranscodingAdapter::pendingStartForTesting() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mbPendingStart;
}

uint32_t LiveTranscodingAdapter::mixTaskIndexForTesting() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mixTaskIndex;
}

// ---- worker ----

void LiveTranscodingAdapter::StartTask(const KIVOTranscodingConfigInternal& config, uint32_t index) {
  Lock lk(mMutex);
  if (mbDestroying) return;
  // Only the newest request runs. If starts 5, 6 and 7 are queued before the worker gets to them,
  // mixTaskIndex is 7, so 5 and 6 return here without telling the delegate.
  if (index != mixTaskIndex) {
    LTA_LOG(kLevelInfo, "index:%d, cdnTaskIndex:%d", static_cast<int>(index), static_cast<int>(mixTaskIndex));
    return;
  }
  if (config.appId == 0 || config.bizId == 0 || config.mixUsers.empty()) {
    LTA_LOG(kLevelError,
            "setLiveMixTranscoding error: param invalid, appId:%d, bizId:%d, videoWidth:%d, videoHeight:%d, "
            "videoBitrate:%d, videoFramerate:%d, videoGOP:%d,                 audioSampleRate:%d, "
            "audioBitrate:%d, audioChannels:%d, mixUsersVector_cnt:%d",
            config.appId, config.bizId, config.videoWidth, config.videoHeight, config.videoBitrate,
            config.videoFramerate, config.videoGOP, config.audioSampleRate, config.audioBitrate,
            config.audioChannels, static_cast<int>(config.mixUsers.size()));
    Report(lk, kKindStart, -3324, "setLiveMixTranscoding failure, param is invalid");
    reportTaskInfo(31, mLastConfigText, "setLiveMixTranscoding failure,appId|bizId param is invalid");
    return;
  }
  // Stored before the room check because the request body is built from this member and
  // updateEnterRoomInfo replays it for a parked start.
  mMixConfig = config;
  if (CheckMixUserParam(mMixConfig.mixUsers) != 0) {
    LTA_LOG(kLevelError, "error: CheckMixUserParam ret invalid cnt:%d", static_cast<int>(mMixConfig.mixUsers.size()));
    Report(lk, kKindStart, -3324, "mixUsersArray is invalid");
    reportTaskInfo(31, mLastConfigText, "mixUsersArray is invalid");
    return;
  }
  mbPendingStart = false;
  mBizId = static_cast<uint32_t>(config.bizId);
  mAppId = static_cast<uint32_t>(config.appId);
  // No room yet: the start is parked, not failed, so the delegate is not called. The first
  // updateEnterRoomInfo after this posts it again under a new index.
  if (!mbInitRoomInfo) {
    mbPendingStart = true;
    LTA_LOG(kLevelError, "not enterRoom status");
    reportTaskInfo(31, mLastConfigText, "not enterRoom status");
    return;
  }
  startMixStream(lk, index);
}

// Unlike StartTask, this does not compare the index with mixTaskIndex: a stop followed quickly by
// a new start must still cancel the old mix. An empty session id means that no successful start is
// on record, so nothing is sent.
void LiveTranscodingAdapter::StopTask(uint32_t index) {
  Lock lk(mMutex);
  if (mLastSessionId.empty()) {
    LTA_LOG(kLevelInfo, "last_session_id == null");
    return;
  }
  if (mbDestroying) return;
  mbPendingStart = false;
  if (mAppId == 0) {
    LTA_LOG(kLevelInfo, "stopLiveMixTranscoding error, appid = 0, should call startMixTranscoding before");
    Report(lk, kKindCancel, -3324, "stopLiveMixTranscoding error, appid = 0, should call startMixTranscoding before");
    return;
  }
  cancelMixStream(lk, index);
  // Cleared only after cancelMixStream has returned. mAppId and mBizId keep their values, so the
  // check above refuses a stop only while mAppId has not been set by a start.
  mMixConfig.appId = 0;
  mMixConfig.bizId = 0;
  mMixConfig.videoWidth = 0;
  mMixConfig.videoHeight = 0;
  mMixConfig.videoBitrate = 0;
  mMixConfig.videoFramerate = 0;
  mMixConfig.videoGOP = 0;
  mMixConfig.audioSampleRate = 0;
  mMixConfig.audioBitrate = 0;
  mMixConfig.audioChannels = 0;
  mMixConfig.mixUsers.clear();
}

// Posts the current configuration until an answer settles it, the retries run out or a newer
// request takes over. Expects lk to be locked and returns with it locked, but releases it while
// sending, waiting and reporting, so shared state must be checked again after each of those calls.
void LiveTranscodingAdapter::startMixStream(Lock& lk, uint32_t index) {
  mStartRetryLeft = kMaxRetries;
  const std::string url = getServerUrl(kInterfaceName);
  std::string output_stream_id;
  // Also fills output_stream_id, which decides below whether an earlier mix must be cancelled and
  // becomes the session id on success.
  const std::string body = getMixPostData(output_stream_id);
  const bool single_input =
      mMixConfig.videoWidth == 0 && mMixConfig.videoHeight == 0 && mMixConfig.mixUsers.size() < 2;
  // A mix running under another output id is cancelled first; with the same id the new request is
  // posted without a cancel. The cancel releases the mutex while it waits, hence the index check
  // that follows.
  if (!mLastSessionId.empty() && mLastSessionId != output_stream_id) cancelMixStream(lk, mixTaskIndex);
  if (index != mixTaskIndex || mbDestroying) return;
  morvik::monitor::OnlineLog(2, "startMixStream", ("json:" + body).c_str(), 0, nullptr);
  std::string report = getReportMixPostData(static_cast<int>(index));
  while (true) {
    LTA_LOG(kLevelInfo, "startMixStream index: %d, retryStartMixCnt:%d, jsonStr: %s", static_cast<int>(index),
            kMaxRetries - mStartRetryLeft, body.c_str());
    int code = -1;
    std::string answer;
    const bool answered = Attempt(lk, url, body, kKindStart, index, &code, &answer);
    // Checked before the answer is looked at, so a superseded start neither reports its result nor
    // overwrites mLastSessionId.
    if (mixTaskIndex != index) {
      LTA_LOG(kLevelInfo, "startMixStream index(%d) != mixTaskIndex(%d)", static_cast<int>(index),
              static_cast<int>(mixTaskIndex));
      return;
    }
    if (mbDestroying) return;
    if (answered) {
      // Holds only the prefix; the answer is appended separately and so is not cut to the buffer.
      // The count is the retries left, so the first attempt shows 10.
      char piece[260];
      snprintf(piece, sizeof(piece), " [tryHttp:cnt-%d]retCode:%d, respData:", mStartRetryLeft, code);
      report += piece;
      report += answer;
      const bool retry = isRetryRequest(code, answer, kKindStart, single_input);
      LTA_LOG(kLevelInfo, "startMixStream index: %d, ret: %lu, respData: %s, bRet:%d, retryStartMixCnt:%d",
              static_cast<int>(index), static_cast<unsigned long>(code), answer.c_str(), retry ? 1 : 0,
              mStartRetryLeft);
      if (!retry || mStartRetryLeft < 1) {
        // The session id is recorded only when the answer parses as success. StopTask and the next
        // start rely on it to know that there is a mix to cancel.
        if (parseResponeStr(lk, code, answer, kKindStart) == 0) mLastSessionId = output_stream_id;
        reportTaskInfo(31, mLastConfigText, report);
        return;
      }
    } else if (mStartRetryLeft < 1) {
      Report(lk, kKindStart, -3322, "http post time out");
      return;
    }
    // An unanswered attempt and a retryable answer share this path. The count goes from 10 to 9
    // after the first attempt, giving k = 1; after the tenth retry it is 0 and the checks above
    // end the loop, so at most eleven attempts are made.
    --mStartRetryLeft;
    const int k = kMaxRetries - mStartRetryLeft;
    const int delay = getDelayTime(k);
    LTA_LOG(kLevelInfo, "startMixStream retry delayTime: %d, retry_cout:%d", delay, k);
    Wait(lk, WaitKind::kRetryDelay, delay, [&] { return mixTaskIndex != index || mbDestroying; });
    if (mixTaskIndex != index) {
      LTA_LOG(kLevelInfo, "startMixStream index(%d) != mixTaskIndex(%d), mbInitRoomInfo:%d", static_cast<int>(index),
              static_cast<int>(mixTaskIndex), mbInitRoomInfo ? 1 : 0);
      return;
    }
    if (mbDestroying) return;
  }
}

// Same loop as startMixStream, for the cancel request. Each way out is a break, not a return, so
// that the session id is cleared at the end.
void LiveTranscodingAdapter::cancelMixStream(Lock& lk, uint32_t index) {
  mCancelRetryLeft = kMaxRetries;
  const std::string url = getServerUrl(kInterfaceName);
  const std::string body = getCancelMixPostData();
  mLastCancelBody = body;
  std::string attempts;
  while (true) {
    LTA_LOG(kLevelInfo, "cancelMixStream index: %d, retryStartMixCnt:%d, jsonStr: %s", static_cast<int>(index),
            kMaxRetries - mStartRetryLeft, body.c_str());
    int code = -1;
    std::string answer;
    // A stop superseded while still queued gets one full attempt: 10 - 10 = 0 is below 2, so its
    // answer is handled. If that answer asks for a retry, the delay's condition already holds and
    // the loop ends without a second request.
    const bool answered = Attempt(lk, url, body, kKindCancel, index, &code, &answer);
    // A superseded cancel still completes its first attempts.
    if (mixTaskIndex != index && kMaxRetries - mCancelRetryLeft >= 2) {
      LTA_LOG(kLevelInfo, "cancelMixStream index(%d) != cdnTaskIndex(%d)", static_cast<int>(index),
              static_cast<int>(mixTaskIndex));
      break;
    }
    if (mbDestroying) break;
    if (answered) {
      char piece[260];
      snprintf(piece, sizeof(piece), " [tryHttp:cnt-%d]retCode:%d, respData:", mCancelRetryLeft, code);
      attempts += piece;
      attempts += answer;
      const bool retry = isRetryRequest(code, answer, kKindCancel, false);
      LTA_LOG(kLevelInfo, "cancelMixStream index: %d, ret: %lu, respData: %s, bRet:%d, retryCancelMixCnt:%d",
              static_cast<int>(index), static_cast<unsigned long>(code), answer.c_str(), retry ? 1 : 0,
              mCancelRetryLeft);
      if (!retry || mCancelRetryLeft < 1) {
        parseResponeStr(lk, code, answer, kKindCancel);
        reportTaskInfo(31, mLastCancelBody, attempts);
        break;
      }
    } else if (mCancelRetryLeft < 1) {
      Report(lk, kKindCancel, -3322, "http post time out");
      break;
    }
    --mCancelRetryLeft;
    const int k = kMaxRetries - mCancelRetryLeft;
    const int delay = getDelayTime(k);
    LTA_LOG(kLevelInfo, "cancelMixStream retry delayTime: %d, retry_cout:%d", delay, k);
    Wait(lk, WaitKind::kRetryDelay, delay, [&] { return mixTaskIndex != index || mbDestroying; });
    if (mixTaskIndex != index) {
      LTA_LOG(kLevelInfo, "cancelMixStream index(%d) != mixTaskIndex(%d), mbInitRoomInfo:%d", static_cast<int>(index),
              static_cast<int>(mixTaskIndex), mbInitRoomInfo ? 1 : 0);
      break;
    }
    if (mbDestroying) break;
  }
  // Cleared even when the cancel failed or timed out, so a later stop does not send it again and
  // the next start does not cancel first.
  mLastSessionId.clear();
}

bool LiveTranscodingAdapter::Attempt(Lock& lk, const std::string& url, const std::string& body, int kind,
                                     uint32_t index, int* code, std::string* answer) {
  // Marks this attempt. With serial 7, closing it makes the counter 8 and the next attempt uses 9,
  // so a late answer tagged 7 matches neither.
  const uint64_t serial = ++mAttemptSerial;
  // -1 means no answer yet; OnAnswer stores only 0 or 1, so any value from 0 up ends the wait.
  mAnswerCode = -1;
  mAnswerText.clear();
  auto sender = std::make_shared<CKIVOHttpSendRecv>();
  std::weak_ptr<CKIVOHttpSendRecv> weak_sender = sender;
  ZVCopyOnWriteBuffer payload(body.data(), body.size());
  // The mutex is free during the send because the callback locks it in OnAnswer. The callback
  // holds the sender weakly, so the local shared_ptr decides how long the attempt accepts answers.
  lk.unlock();
  CKIVOHttpSendRecv::sendHttpsRequest(
      sender, payload, url,
      [weak_sender, weak_self = weak_from_this(), serial](int result, ZVCopyOnWriteBuffer& reply,
                                                          const std::map<std::string, std::string>&) {
        // An answer that arrives after its attempt is over is dropped.
        if (!weak_sender.lock()) return;
        auto self = weak_self.lock();
        if (!self) return;
        self->OnAnswer(serial, result,
                       std::string(reinterpret_cast<const char*>(reply.cdata()), reply.size()));
      });
  lk.lock();
  // A start gives up as soon as it is superseded; a cancel waits for its answer.
  Wait(lk, WaitKind::kAnswer, kAnswerWaitMs, [&] {
    return mAnswerCode >= 0 || mbDestroying || (kind == kKindStart && mixTaskIndex != index);
  });
  const bool answered = mAnswerCode >= 0;
  *code = mAnswerCode;
  *answer = mAnswerText;
  ++mAttemptSerial;  // closes the attempt
  lk.unlock();
  // Released without the mutex, so that destroying the sender cannot block a callback that is
  // waiting for it.
  sender.reset();
  lk.lock();
  return answered;
}

void LiveTranscodingAdapter::OnAnswer(uint64_t serial, int code, const std::string& body) {
  std::lock_guard<std::mutex> lock(mMutex);
  // Catches a callback that got hold of the sender just before the attempt closed; its text must
  // not leak into the next attempt.
  if (serial != mAttemptSerial) return;
  mAnswerText += body;
  // Any nonzero result, negative ones included, becomes 1, so that a failed request still counts
  // as answered and is not taken for the -1 of a timeout.
  mAnswerCode = code == 0 ? 0 : 1;
  mCond.notify_one();
}

void LiveTranscodingAdapter::Wait(Lock& lk, WaitKind kind, int nominalMs, const std::function<bool()>& done) {
  // The policy is called with mMutex held, so it must not call adapter methods that lock it. The
  // wait ends on the condition or on the timeout without saying which; callers look at the state
  // again.
  const std::chrono::milliseconds span =
      mWaitPolicy ? mWaitPolicy(kind, nominalMs) : std::chrono::milliseconds(nominalMs);
  mCond.wait_for(lk, span, done);
}

void LiveTranscodingAdapter::Report(Lock& lk, int kind, int code, const std::string& message) {
  auto delegate = mDelegate.lock();
  if (!delegate) return;
  // The delegate is called without the mutex, so it may start or stop a mix from inside the
  // callback. The index can therefore have changed on return.
  lk.unlock();
  if (kind == kKindStart) {
    delegate->onTranscodingUpdated(code, message);
  } else {
    delegate->onCancelTranscoding(code, message);
  }
  // Dropped before locking again: if this was the last reference, the delegate's destructor runs
  // without the mutex.
  delegate.reset();
  lk.lock();
}

void LiveTranscodingAdapter::reportTaskInfo(int type, const std::string& request, const std::string& response) {
  if (type != 31) return;
  // Posted rather than sent here because callers hold mMutex, which the task locks itself. Missing
  // user data is only logged; the report still goes out.
  mMessageLoop->PostTask([weak = weak_from_this(), request, response] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard<std::mutex> lock(self->mMutex);
      if (self->mSdkAppId == 0 || self->mUserId.empty()) {
        LTA_LOG(kLevelError, "mSdkAppId:%d, self->mUserId:%s", static_cast<int>(self->mSdkAppId),
                self->mUserId.c_str());
      }
    }
    const std::string text = std::string("LiveMixReportSubCode sdkver:") + zvf_get_sdk_version() + " " +
                             "strRequest[[" + request + "]]  " + "strRespone[[" + response + "]]";
    morvik::monitor::OnlineLog(2, "LiveTranscodingOptResult", text.c_str(), 0, nullptr);
  });
}

}  // namespace zvmorvik
