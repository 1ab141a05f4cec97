// The three HTTPS exchanges of one log upload: the signature request to the
// log-sign service, the upload of the zip archive to the log storage
// (protocol version 4 or 5, chosen by the server environment) and the
// upload report. Each blocks the calling thread (the uploader's looper)
// until the HTTP layer delivers its result (its own time-out bounds the
// wait) and answers true or false.
//
// Threading: the functions may be called from any thread but one exchange
// at a time per param; the sender's callbacks run on the HTTPS worker.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zvmorvik {

class CKIVOHttpSendRecv;

// One recorded log file.
struct ZVCLogSDKInfo {
  int32_t sdkAppId = 0;
  std::string userId;
  std::string roomId;
  std::string role;
  std::string deviceName;
  std::string fullpath;
  bool needDelLog = false;
};

// The working record of one upload, for one app id.
struct ZVCLopUploaderParam {
  uint32_t sdkAppId = 0;
  std::string userIds;   // distinct user ids, joined by " | "
  std::string desc;
  // From the signature reply.
  std::string logKey, sign, bucket, path;
  std::string policy, qAk, qKeyTime, qSignature;  // optional
  std::string fileUrl;  // from the upload
  std::string zipPath;
  std::string fileList;  // file names joined by ","
  std::vector<std::string> packedPaths;
};

namespace log_upload {

// Largest archive the storage accepts, in bytes.
inline constexpr uint64_t kMaxZipSize = 10485760;
inline constexpr char kBoundary[] = "----------------------------aa502a40917c";

// The storage service's account and region (they fill the version 4 URL).
struct StorageAccount {
  std::string accountId = "1250000000";
  std::string region = "local";
};

// The version 4 URL: exactly five "%s" in `pattern`, replaced as text by
// `values` in order. Empty (and `*count` the number of "%s" found) when the
// pattern holds another number of "%s" or any other "%" conversion: the
// pattern comes from configuration and is never used as a printf format.
std::string FillUrlPattern(const std::string& pattern, const std::vector<std::string>& values, int* count);

// `body` for a log line: a JSON object with its credential fields ("sign",
// "policy", "q-ak", "q-signature", "q-key-time") masked; anything that does
// not read as JSON is shown by its length only.
std::string MaskedBody(const std::string& body);

// A simple part, the file part and the end of a multipart/form-data body.
void AppendPart(std::string* out, const std::string& boundary, const std::string& name, const std::string& value);
void AppendFilePart(std::string* out, const std::string& boundary, const std::string& name,
                    const std::string& fileName, const std::string& content);
void AppendEnd(std::string* out, const std::string& boundary);
// The fixed boundary, or a random one when the fixed one occurs in any of
// `payloads` (it would end a part early).
std::string ChooseBoundary(const std::vector<const std::string*>& payloads);

// Checks the param's zip: extension "zip" in any case, the file exists and
// is at most kMaxZipSize bytes. Fills `content` and `fileName` when true.
bool ReadZip(const std::string& zipPath, std::string* content, std::string* fileName);

// The exchanges. `sender` must not be null.
bool reqVeskSign(const std::shared_ptr<CKIVOHttpSendRecv>& sender, ZVCLopUploaderParam& param);
// By the environment's upload type: 0 version 4, 1 version 5, else false
// without a request.
bool uploadFile(const std::shared_ptr<CKIVOHttpSendRecv>& sender, ZVCLopUploaderParam& param,
                const StorageAccount& account);
bool uploadFileV4(const std::shared_ptr<CKIVOHttpSendRecv>& sender, ZVCLopUploaderParam& param,
                  const StorageAccount& account);
bool uploadFileV5(const std::shared_ptr<CKIVOHttpSendRecv>& sender, ZVCLopUploaderParam& param);
bool report(const std::shared_ptr<CKIVOHttpSendRecv>& sender, const ZVCLopUploaderParam& param);

}  // namespace log_upload
}  // namespace zvmorvik
