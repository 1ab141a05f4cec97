// The neural 3A model files: found in the app's documents folder, fetched
// as one signed archive when missing or damaged, unpacked, verified and
// handed to the default 3A processor.
//
// - AdspAIModelFilesManagerApple: the audio device's entry point. ApplyFiles
//   and Reset run on the device's control loop.
// - ZVCAIModelsManager: checks the folder, downloads and unpacks the
//   archive, verifies it (ZVCAIModelsSignVerify) and calls back. Its loop
//   "ZVCAIModelsManager thread" runs only the retry tasks; download
//   completions (unpack, check, callback) run on the HTTPS worker thread.
//   Completions and retries hold only a weak reference and do nothing once
//   the manager is gone; its destructor quits the loop, dropping retries.
// - ObraZipUtils: unpacks an archive into a folder, refusing entries that
//   would land outside it.
//
// Settings (process-wide, any thread): the content server's base URL (empty
// by default: no request is ever made) and the list verification key.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio/processing/ai_models_sign_verify.h"
#include "base/loop/message_loop.h"
#include "net/https/ckivo_http_send_recv.h"

namespace zvmorvik::audio {

class ObraZipUtils {
 public:
  // Extracts every entry of the archive at `zip_path` into `dest_dir`,
  // overwriting existing files. The whole archive is refused, with nothing
  // written, when any entry has an absolute path, a ".." component or is a
  // symbolic link. True only when the archive opened and every entry was
  // written.
  bool UnZipFile(const std::string& zip_path, const std::string& dest_dir) const;
};

class ZVCAIModelsManager : public std::enable_shared_from_this<ZVCAIModelsManager> {
 public:
  // (code, folder ending with '/', file names in list order). Code is always 0.
  using Callback = std::function<void(int32_t code, const std::string& folder, const std::vector<std::string>& names)>;

  static constexpr const char* kVersion = "1.0";
  static constexpr const char* kArchivePath = "/sdkres/kivo/AiVoiceEnhancement/iOS/OBRA_iOS_1.0.zip";
  static constexpr int kRetryStepMs = 5000;

  // `clock` replaces the retry loop's steady clock (tests).
  static std::shared_ptr<ZVCAIModelsManager> Create(MessageLoop::SteadyNsSource clock = {});
  ~ZVCAIModelsManager();
  ZVCAIModelsManager(const ZVCAIModelsManager&) = delete;
  ZVCAIModelsManager& operator=(const ZVCAIModelsManager&) = delete;

  // `base` is the folder F. Runs the callback inside the call when the
  // folder D = F + "/1.0" verifies; otherwise clears D and downloads.
  void GetAiModulesFileList(const std::string& base, Callback callback);
  // Creates D (with parents, 0700) when missing and answers false;
  // otherwise whether D's signed list exists as a regular file.
  bool IsObraSignExist(const std::string& base);
  // One download of the archive into `dir` + "/OBRA.zip".
  void DownloadOBRAZipAndUnzipFile(const std::string& dir, Callback callback);

  // The content server, "https://host[:port]" (a trailing '/' is dropped);
  // empty turns downloads off. Anything but an https URL is refused.
  static bool SetContentBaseUrl(const std::string& base_url);
  static std::string ContentBaseUrl();
  // The list verification key (ZVCAIModelsSignVerify::SetPublicKey).
  static bool SetSignPublicKey(const std::string& point);

  int32_t download_failed_times() const { return download_failed_times_.load(); }
  int32_t unzip_failed_times() const { return unzip_failed_times_.load(); }

 private:
  explicit ZVCAIModelsManager(MessageLoop::SteadyNsSource clock);
  void OnDownloaded(int result, const std::string& dir, const std::string& archive, const Callback& callback);
  void RetryLater(int delay_ms, const std::string& dir, const Callback& callback);

  ObraZipUtils zip_;
  CKIVOHttpSendRecv download_;
  std::shared_ptr<MessageLoop> loop_;
  ZVCAIModelsSignVerify sign_verify_;
  // Two download chains may run at once (a second ApplyFiles while one is
  // outstanding), so both counters are atomic.
  std::atomic<int32_t> download_failed_times_{0};
  std::atomic<int32_t> unzip_failed_times_{0};
};

class AdspAIModelFilesManagerApple {
 public:
  // `clock` is handed to the models manager it makes (tests).
  explicit AdspAIModelFilesManagerApple(MessageLoop::SteadyNsSource clock = {});
  virtual ~AdspAIModelFilesManagerApple();
  AdspAIModelFilesManagerApple(const AdspAIModelFilesManagerApple&) = delete;
  AdspAIModelFilesManagerApple& operator=(const AdspAIModelFilesManagerApple&) = delete;

  // Makes the models manager when needed and asks it for the folder of the
  // documents directory + "/morvik/ai_audio_enhancement"; the verified
  // folder goes to Audio3aProcessorAdsp::SetModelsFiles.
  virtual void ApplyFiles();
  // Drops the models manager (and its pending retries).
  virtual void Reset();

  // The folder F under the current documents directory.
  static std::string BaseFolder();
  // Tests: the manager in use (null before the first ApplyFiles).
  std::shared_ptr<ZVCAIModelsManager> manager_for_testing() const { return manager_; }

 private:
  MessageLoop::SteadyNsSource clock_;
  std::shared_ptr<ZVCAIModelsManager> manager_;
};

}  // namespace zvmorvik::audio
