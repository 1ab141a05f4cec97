/*
 * Builds, sends and checks the three requests of an upload, passing results along in one
 * ZVCLopUploaderParam. reqVeskSign fills in the signature fields; uploadFile reads the zip, sends
 * it as a multipart form and sets fileUrl; report then sends fileUrl and logKey on, so the calls
 * depend on that order. All requests go through Exchange, which turns the callback-style HTTP
 * sender into a blocking call. A transport code other than 0 fails the step, and the reply's own
 * content is checked after that.
 */
#include "telemetry/log_upload_protocol.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <random>

#include "base/buffer/zv_copy_on_write_buffer.h"
#include "base/log/zvc_log.h"
#include "net/env/zv_global_env_config.h"
#include "net/https/ckivo_http_send_recv.h"
#include "net/json/json.h"

#define UPLOAD_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace zvmorvik {
namespace log_upload {

namespace {

// The HTTP layer gives up after 60 s; the wait allows a little more so
// that its answer, not ours, ends a slow exchange.
constexpr auto kExchangeWait = std::chrono::seconds(75);

// The result of one request. The default code of -1 doubles as the time-out result, since callers
// accept only 0.
struct Reply {
  int code = -1;
  std::string body;
  std::map<std::string, std::string> headers;
};

// Posts `body` and waits for the result. The completion may arrive before
// the wait begins: it is kept under the lock and not lost.
Reply Exchange(const std::shared_ptr<CKIVOHttpSendRecv>& sender, std::map<std::string, std::string> headers,
               const std::string& body, const std::string& url) {
  // Shared between this call and the callback, so that a completion arriving after the wait has
  // timed out still writes into live memory instead of a finished stack frame.
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    Reply reply;
  };
  auto state = std::make_shared<State>();
  ZVCopyOnWriteBuffer buffer(body.data(), body.size());
  auto callback = [state](int code, ZVCopyOnWriteBuffer& data, const std::map<std::string, std::string>& fields) {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->reply.code = code;
    state->reply.body.assign(reinterpret_cast<const char*>(data.cdata()), data.size());
    state->reply.headers = fields;
    state->done = true;
    state->cv.notify_all();
  };
  if (headers.empty()) {
    CKIVOHttpSendRecv::sendHttpsRequest(sender, buffer, url, callback);
  } else {
    CKIVOHttpSendRecv::sendHttpsRequest(sender, headers, buffer, url, callback);
  }
  // Taken only after sending: if the sender ran the callback on this thread inside the send call,
  // a lock already held here would block it for good.
  std::unique_lock<std::mutex> lock(state->mutex);
  // The predicate covers both spurious wake-ups and a completion that came before the wait. After
  // 75 s without one, the caller gets code -1 and an empty body.
  if (!state->cv.wait_for(lock, kExchangeWait, [&] { return state->done; })) return Reply{};
  return state->reply;
}

// The part after the last dot in lower case: "a/b.ZIP" gives "zip". A dot before the last slash
// belongs to a folder, so "a.d/b" gives an empty string.
std::string LowerExtension(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot + 1);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // bytes above 127 would be where char is signed.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

// Ids above INT_MAX, such as 3000000000, would turn negative as an int. A double holds every
// 32-bit integer exactly, so the larger ids go out as one.
json::Value AppIdValue(uint32_t appId) {
  if (appId <= static_cast<uint32_t>(INT_MAX)) return json::Value(static_cast<int>(appId));
  return json::Value(static_cast<double>(appId));
}

// Reads a field as text whether the server sent it as a string or an integer, so "17" and 17 give
// the same result. Other types, null included, give an empty string.
std::string Text(json::Value& object, const char* key) {
  json::Value& v = object[key];
  if (v.GetType() == json::StringVal) return v.ToString();
  if (v.GetType() == json::IntVal) return std::to_string(v.ToInt());
  if (v.GetType() == json::UInt64Val) return std::to_string(v.ToUInt64());
  return "";
}

// Tests a status field for success. The type is checked first, so a status sent as the string "0",
// as null or as an object counts as failure instead of being converted.
bool IsZero(json::Value& value) {
  const auto t = value.GetType();
  if (t == json::IntVal || t == json::UInt64Val || t == json::DoubleVal || t == json::FloatVal) {
    return value.ToDouble() == 0.0 && value.ToInt() == 0;
  }
  return false;
}

std::string MultipartContentType(const std::string& boundary) {
  return "multipart/form-data; boundary=" + boundary;
}

}  // namespace

// Works in two passes: the first counts and validates, the second substitutes. With a to e as
// values, "%s/%s/%s/%s/%s" becomes "a/b/c/d/e", while "%d", "%%" or a lone "%" at the end rejects
// the whole pattern.
std::string FillUrlPattern(const std::string& pattern, const std::vector<std::string>& values, int* count) {
  int found = 0;
  bool other = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') continue;
    if (i + 1 < pattern.size() && pattern[i + 1] == 's') {
      ++found;
      ++i;
    } else {
      other = true;
    }
  }
  // Set before the checks, so that a caller can log the count for a rejected pattern too.
  if (count) *count = found;
  if (other || found != 5 || values.size() != 5) return "";
  std::string out;
  size_t next = 0;
  // The first pass has proved that every "%" here starts one of exactly five "%s", so neither next
  // nor the skipped character can run past its end. Inserted values are not scanned again; a "%s"
  // inside one stays as text.
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%') {
      out += values[next++];
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

std::string MaskedBody(const std::string& body) {
  json::Value value = json::Deserialize(body);
  if (value.GetType() != json::ObjectVal) return "<" + std::to_string(body.size()) + " bytes>";
  for (const char* key : {"sign", "policy", "q-ak", "q-signature", "q-key-time"}) {
    if (value.HasKey(key)) value[key] = json::Value("***");
  }
  return json::Serialize(value);
}

void AppendPart(std::string* out, const std::string& boundary, const std::string& name, const std::string& value) {
  *out += "--" + boundary + "\r\n";
  *out += "Content-Disposition: form-data; name=\"" + name + "\"\r\n\r\n";
  *out += value;
  *out += "\r\n";
}

void AppendFilePart(std::string* out, const std::string& boundary, const std::string& name,
                    const std::string& fileName, const std::string& content) {
  *out += "--" + boundary + "\r\n";
  *out += "Content-Disposition: form-data; name=\"" + name + "\"; filename=\"" + fileName + "\"\r\n";
  *out += "Content-Type: application/octet-stream\r\n\r\n";
  *out += content;
  *out += "\r\n";
}

void AppendEnd(std::string* out, const std::string& boundary) { *out += "--" + boundary + "--\r\n"; }

// Tries the fixed boundary first and draws 24 random hex digits only on a clash, repeating until
// no payload contains the result. Null pointers in the list are skipped.
std::string ChooseBoundary(const std::vector<const std::string*>& payloads) {
  std::string boundary = kBoundary;
  auto clashes = [&](const std::string& b) {
    return std::any_of(payloads.begin(), payloads.end(),
                       [&](const std::string* p) { return p && p->find(b) != std::string::npos; });
  };
  std::random_device random;
  while (clashes(boundary)) {
    static constexpr char kHex[] = "0123456789abcdef";
    boundary = "----------------------------";
    for (int i = 0; i < 24; ++i) boundary += kHex[random() % 16];
  }
  return boundary;
}

bool ReadZip(const std::string& zipPath, std::string* content, std::string* fileName) {
  struct stat st {};
  // The order matters: S_ISREG and the size limit read st, which holds the file's data only once
  // stat has succeeded. A file of exactly kMaxZipSize bytes is still accepted.
  const bool ok = LowerExtension(zipPath) == "zip" && ::stat(zipPath.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                  static_cast<uint64_t>(st.st_size) <= kMaxZipSize;
  std::ifstream in;
  if (ok) in.open(zipPath, std::ios::binary);
  if (!ok || !in) {
    UPLOAD_LOG(kLevelError, "file_size:%d, Path: %s", static_cast<int>(kMaxZipSize), zipPath.c_str());
    return false;
  }
  content->resize(static_cast<size_t>(st.st_size));
  in.read(content->data(), st.st_size);
  // Fewer bytes than stat announced means that the file shrank or the read failed. By then content
  // has already been resized, so callers must not use it after a false return.
  if (in.gcount() != st.st_size) {
    UPLOAD_LOG(kLevelError, "file_size:%d, Path: %s", static_cast<int>(kMaxZipSize), zipPath.c_str());
    return false;
  }
  const size_t slash = zipPath.find_last_of('/');
  *fileName = slash == std::string::npos ? zipPath : zipPath.substr(slash + 1);
  return true;
}

// Asks for the signature data of param.sdkAppId. The param is written only after every check has
// passed, so a failed call leaves it as it was.
bool reqVeskSign(const std::shared_ptr<CKIVOHttpSendRecv>& sender, ZVCLopUploaderParam& param) {
  json::Object request;
  request["sdkappid"] = AppIdValue(param.sdkAppId);
  const Reply reply = Exchange(sender, {}, json::Serialize(json::Value(request)),
                               ZVGlobalEnvConfig::curEnvLogSignUrl());
  // Code -1, the time-out, appears in this line as 18446744073709551615 where unsigned long has 64
  // bits.
  UPLOAD_LOG(kLevelInfo, "ret: %lu, respData: %s", static_cast<unsigned long>(reply.code),
             MaskedBody(reply.body).c_str());
  if (reply.code != 0) return false;
  json::Value answer = json::Deserialize(reply.body);
  if (answer.GetType() != json::ObjectVal) return false;
  // HasKeys answering -1 is taken to mean that all listed keys are present. The optional keys
  // below are tested one by one, and an absent one leaves its field in the param unchanged.
  if (answer.HasKeys({"retcode", "errmsg", "logkey", "sign", "bucket", "path"}) != -1) return false;
  if (!IsZero(answer["retcode"])) return false;
  param.logKey = Text(answer, "logkey");
  param.sign = Text(answer, "sign");
  param.bucket = Text(answer, "bucket");
  param.path = Text(answer, "path");
  if (answer.HasKey("policy")) param.policy = Text(answer, "policy");
  if (answer.HasKey("q-ak")) param.qAk = Text(answer, "q-ak");
  if (answer.HasKey("q-signature")) param.qSignature = Text(answer, "q-signature");
  if (answer.HasKey("q-key-time")) param.qKeyTime = Text(answer, "q-key-time");
  return true;
}

// Expects a param with zipPath set and the fields from reqVeskSign filled in, since both versions
// build their request from them.
bool uploadFile(const std::shared_ptr<CKIVOHttpSendRecv>& sender, ZVCLopUploaderParam& param,
                const StorageAccount& account) {
  switch (ZVGlobalEnvConfig::curEnvLogVeskType()) {
    case 0:
      return uploadFileV4(sender, param, account);
    case 1:
      return uploadFileV5(sender, param);
    default:
      UPLOAD_LOG(kLevelError, "unknown log upload type %d", ZVGlobalEnvConfig::curEnvLogVeskType());
      return false;
  }
}

// Sends the zip with the signature in the Authorization header and takes fileUrl from
// data.source_url in the JSON reply. The zip is read before the URL is built because its file name
// is the fifth value of the pattern.
bool uploadFileV4(const std::shared_ptr<CKIVOHttpSendRecv>& sender, ZVCLopUploaderParam& param,
                  const StorageAccount& account) {
  std::string content, fileName;
  if (!ReadZip(param.zipPath, &content, &fileName)) return false;
  int count = 0;
  const std::string url = FillUrlPattern(ZVGlobalEnvConfig::curEnvLogVeskUrl(),
                                         {account.region, account.accountId, param.bucket, param.path, fileName},
                                         &count);
  if (url.empty() || param.sign.empty()) {
    UPLOAD_LOG(kLevelError, "String format wrong, nCount: %d", count);
    return false;
  }
  const std::string op = "upload";
  const std::string boundary = ChooseBoundary({&content, &op});
  std::string body;
  body.reserve(content.size() + 512);
  AppendPart(&body, boundary, "op", op);
  AppendFilePart(&body, boundary, "filecontent", fileName, content);
  AppendEnd(&body, boundary);
  // The body now holds the archive. Swapping with an empty string releases this copy, up to 10 MB,
  // before the long wait; clear() would usually keep the memory allocated.
  std::string().swap(content);
  std::map<std::string, std::string> headers = {{"Content-Type", MultipartContentType(boundary)},
                                                {"Authorization", param.sign}};
  const Reply reply = Exchange(sender, std::move(headers), body, url);
  UPLOAD_LOG(kLevelInfo, "ret: %lu, respData: %s", static_cast<unsigned long>(reply.code),
             MaskedBody(reply.body).c_str());
  if (reply.code != 0) return false;
  json::Value answer = json::Deserialize(reply.body);
  if (answer.GetType() != json::ObjectVal) return false;
  if (answer.HasKeys({"code", "message", "request_id", "data"}) != -1 || !IsZero(answer["code"])) return false;
  json::Value& data = answer["data"];
  if (data.GetType() != json::ObjectVal || !data.HasKey("source_url")) return false;
  param.fileUrl = Text(data, "source_url");
  return true;
}

// Sends the credentials as form fields ahead of the file, with no Authorization header. The file's
// address comes from the Location reply header; the reply body is only logged.
bool uploadFileV5(const std::shared_ptr<CKIVOHttpSendRecv>& sender, ZVCLopUploaderParam& param) {
  std::string content, fileName;
  if (!ReadZip(param.zipPath, &content, &fileName)) return false;
  const std::vector<std::pair<std::string, std::string>> parts = {
      {"key", param.path + "/" + fileName},
      {"policy", param.policy},
      {"q-sign-algorithm", "sha1"},
      {"q-ak", param.qAk},
      {"q-key-time", param.qKeyTime},
      {"q-signature", param.qSignature},
  };
  // The field values are checked for the boundary as well as the archive, since the key contains
  // the path and file name. The pointers refer into parts, which must therefore stay alive and
  // unchanged until the boundary is chosen.
  std::vector<const std::string*> payloads = {&content};
  for (const auto& part : parts) payloads.push_back(&part.second);
  const std::string boundary = ChooseBoundary(payloads);
  std::string body;
  body.reserve(content.size() + 2048);
  for (const auto& part : parts) AppendPart(&body, boundary, part.first, part.second);
  AppendFilePart(&body, boundary, "file", fileName, content);
  AppendEnd(&body, boundary);
  std::string().swap(content);
  const Reply reply = Exchange(sender, {{"Content-Type", MultipartContentType(boundary)}}, body,
                               ZVGlobalEnvConfig::curEnvLogVeskUrl());
  // The map compares names exactly, so the header has to arrive spelled "Location". Without it the
  // upload counts as failed even when the code is 0.
  auto location = reply.headers.find("Location");
  const std::string locationUrl = location == reply.headers.end() ? "" : location->second;
  UPLOAD_LOG(kLevelInfo, "ret: %lu, respData: %s, locationUrl: %s", static_cast<unsigned long>(reply.code),
             MaskedBody(reply.body).c_str(), locationUrl.c_str());
  if (reply.code != 0 || locationUrl.empty()) return false;
  param.fileUrl = locationUrl;
  return true;
}

// Needs logKey from the signature step and fileUrl from the upload. It succeeds only if the
// service answers with both keys and a retcode of zero; delivery alone is not enough.
bool report(const std::shared_ptr<CKIVOHttpSendRecv>& sender, const ZVCLopUploaderParam& param) {
  json::Object data;
  data["logkey"] = json::Value(param.logKey);
  data["userid"] = json::Value(param.userIds);
  data["fileurl"] = json::Value(param.fileUrl);
  data["file_list"] = json::Value(param.fileList);
  data["desc"] = json::Value(param.desc);
  json::Object request;
  request["sdkappid"] = AppIdValue(param.sdkAppId);
  request["data"] = json::Value(std::move(data));
  const Reply reply = Exchange(sender, {}, json::Serialize(json::Value(request)),
                               ZVGlobalEnvConfig::curEnvLogReportUrl());
  UPLOAD_LOG(kLevelInfo, "ret: %lu, respData: %s", static_cast<unsigned long>(reply.code),
             MaskedBody(reply.body).c_str());
  if (reply.code != 0) return false;
  json::Value answer = json::Deserialize(reply.body);
  if (answer.GetType() != json::ObjectVal || answer.HasKeys({"retcode", "errmsg"}) != -1) return false;
  return IsZero(answer["retcode"]);
}

}  // namespace log_upload
}  // namespace zvmorvik
