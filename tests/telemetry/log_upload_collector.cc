/*
 * Plays the server side of a log upload for tests: one TLS server signs, takes the zipped log and
 * accepts the final report. pointEnvironment() aims the global environment at this server, after
 * which each request arrives in handle(), which picks the answer by path and shapes it by the
 * current knobs. Upload bodies pass through ParseMultipart() and then UnpackZip(), so tests can
 * look at fields and unzipped entries. The server's handler and the test share the knobs and the
 * records under mutex_, and the getters return copies.
 */
#include "telemetry/log_upload_collector.h"

#include <unzip.h>

#include <fstream>

#include "net/env/zv_env_profile.h"
#include "net/env/zv_global_env_config.h"
#include "net/https/https_client.h"

namespace kivo::test {

namespace {

// Values go in as they are, so text must pass through Quoted() first, while numbers and nested
// objects can be given directly: code "0" and data "{}" give {"code":0,"data":{}}.
std::string Json(const std::map<std::string, std::string>& fields) {
  std::string out = "{";
  for (const auto& [k, v] : fields) {
    if (out.size() > 1) out += ",";
    out += "\"" + k + "\":" + v;
  }
  return out + "}";
}

// Nothing is escaped, so the text must not contain quotes or backslashes.
std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// Returns an empty string when the attribute is absent or its closing quote is missing. The first
// match wins, and name=" also occurs inside filename=", so name has to stand before filename in
// the header.
std::string Attribute(const std::string& header, const std::string& name) {
  const std::string key = name + "=\"";
  const size_t at = header.find(key);
  if (at == std::string::npos) return "";
  const size_t end = header.find('"', at + key.size());
  return end == std::string::npos ? "" : header.substr(at + key.size(), end - at - key.size());
}

}  // namespace

// Strict on purpose of framing: the body must start with the delimiter and end right after the
// closing one, with nothing before or behind. On failure, the parts read so far stay in the list.
bool ParseMultipart(const std::string& body, const std::string& contentType, std::vector<MultipartPart>* parts) {
  const std::string tag = "boundary=";
  const size_t at = contentType.find(tag);
  if (at == std::string::npos) return false;
  // All that follows the tag is taken as the boundary, so it must be unquoted and the last
  // parameter of the header.
  const std::string delimiter = "--" + contentType.substr(at + tag.size());
  size_t pos = body.find(delimiter);
  if (pos != 0) return false;
  while (true) {
    pos += delimiter.size();
    if (body.compare(pos, 4, "--\r\n") == 0) return pos + 4 == body.size();
    if (body.compare(pos, 2, "\r\n") != 0) return false;
    pos += 2;
    const size_t headEnd = body.find("\r\n\r\n", pos);
    if (headEnd == std::string::npos) return false;
    const std::string head = body.substr(pos, headEnd - pos);
    // The CRLF before a delimiter belongs to the delimiter, not to the content. An empty part is
    // found too, as its delimiter starts right at headEnd + 4.
    const size_t next = body.find("\r\n" + delimiter, headEnd + 4);
    if (next == std::string::npos) return false;
    MultipartPart part;
    part.name = Attribute(head, "name");
    part.isFile = head.find("filename=") != std::string::npos;
    part.fileName = Attribute(head, "filename");
    part.content = body.substr(headEnd + 4, next - headEnd - 4);
    parts->push_back(std::move(part));
    // Skips just the CRLF, so pos is at the delimiter again, as the top of the loop expects. With
    // a 3-byte delimiter and next at 40, pos becomes 42 and then 45, where either CRLF or the
    // closing dashes must follow.
    pos = next + 2;
  }
}

// Succeeds only if the walk reaches the end of the archive with each entry read in full; entries
// read before a failure stay in the map. The archive goes through a file because unzOpen64() takes
// a path, and each call overwrites the previous one.
bool UnpackZip(const std::string& zip, const std::string& scratchDir, std::map<std::string, std::string>* entries) {
  const std::string path = scratchDir + "/received.zip";
  std::ofstream(path, std::ios::binary).write(zip.data(), static_cast<std::streamsize>(zip.size()));
  unzFile file = unzOpen64(path.c_str());
  if (file == nullptr) return false;
  bool ok = unzGoToFirstFile(file) == UNZ_OK;
  while (ok) {
    char name[512];
    unz_file_info64 info{};
    ok = unzGetCurrentFileInfo64(file, &info, name, sizeof(name), nullptr, 0, nullptr, 0) == UNZ_OK &&
         unzOpenCurrentFile(file) == UNZ_OK;
    if (!ok) break;
    std::string content(static_cast<size_t>(info.uncompressed_size), '\0');
    // An empty entry needs no read and passes the check below as 0 == 0. A read error is negative,
    // so it fails the same check as a short read.
    const int read = content.empty() ? 0 : unzReadCurrentFile(file, content.data(), static_cast<unsigned>(content.size()));
    unzCloseCurrentFile(file);
    if (read != static_cast<int>(content.size())) {
      ok = false;
      break;
    }
    (*entries)[name] = std::move(content);
    const int next = unzGoToNextFile(file);
    if (next == UNZ_END_OF_LIST_OF_FILE) break;
    ok = next == UNZ_OK;
  }
  unzClose(file);
  return ok;
}

LogUploadCollector::LogUploadCollector() {
  pki_ = std::make_unique<TestPki>(dir_.path());
  kivo::net::HttpsClient::SetExtraCaFile(pki_->ca_file());
  // The server starts last, since it needs the certificates and its handler uses the other
  // members.
  server_ = std::make_unique<TlsTestServer>(*pki_, [this](const TlsTestServer::Request& r) { return handle(r); });
}

// Stops the server while the mutex and the records used by handle() still exist.
LogUploadCollector::~LogUploadCollector() { server_.reset(); }

void LogUploadCollector::setKnobs(const Knobs& knobs) {
  std::lock_guard<std::mutex> lock(mutex_);
  knobs_ = knobs;
}

std::string LogUploadCollector::url(const std::string& path) const { return server_->Url(path); }

void LogUploadCollector::pointEnvironment(int type) {
  // Starts from a copy of the current environment, so settings other than the log ones are carried
  // over.
  zvmorvik::ZVEnvProfile profile = zvmorvik::ZVGlobalEnvConfig::GetCurrentEnv();
  auto& log = profile.GetLogEnv();
  log.sign_url = url("/sign");
  log.report_url = url("/report");
  // Type 0 gives a pattern with five places for the client to fill in, which handle() knows by its
  // /v4/ prefix; other types post to the fixed path /v5.
  log.vesk_url = type == 0 ? url("/v4/%s/files/v2/%s/%s/%s/%s") : url("/v5");
  log.vesk_type = type;
  zvmorvik::ZVGlobalEnvConfig::SetCurrentEnv(profile, zvmorvik::ZVEnvProfile::kCustom);
}

std::vector<LogUploadCollector::Upload> LogUploadCollector::uploads() {
  std::lock_guard<std::mutex> lock(mutex_);
  return uploads_;
}

std::vector<std::string> LogUploadCollector::reports() {
  std::lock_guard<std::mutex> lock(mutex_);
  return reports_;
}

int LogUploadCollector::requests(const std::string& pathPrefix) {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  // rfind() from position 0 can match only at the start, so this is a prefix test. Requests
  // answered with 404 are counted as well.
  for (const auto& t : targets_) n += t.rfind(pathPrefix, 0) == 0 ? 1 : 0;
  return n;
}

TlsTestServer::Response LogUploadCollector::handle(const TlsTestServer::Request& r) {
  // Held for the whole request, so requests are handled one at a time and two uploads cannot
  // overwrite each other's received.zip.
  std::lock_guard<std::mutex> lock(mutex_);
  targets_.push_back(r.target);
  TlsTestServer::Response response;
  if (r.target == "/sign") {
    std::map<std::string, std::string> fields = {
        {"retcode", std::to_string(knobs_.signRetcode)}, {"errmsg", Quoted("ok")},
        {"logkey", Quoted("logkey-1")},                  {"sign", Quoted(kSign)},
        {"bucket", Quoted("bucket-1")},                  {"path", Quoted("logs/day")},
        {"policy", Quoted(kPolicy)},                     {"q-ak", Quoted(kQAk)},
        {"q-signature", Quoted(kQSignature)},            {"q-key-time", Quoted(kQKeyTime)},
    };
    // Removing keys lets a test see how the client takes an incomplete signing answer.
    for (const auto& key : knobs_.omitSignKeys) fields.erase(key);
    response.body = Json(fields);
    return response;
  }
  if (r.target == "/report") {
    reports_.push_back(r.body);
    response.body = Json({{"retcode", std::to_string(knobs_.reportRetcode)}, {"errmsg", Quoted("ok")}});
    return response;
  }
  const bool v4 = r.target.rfind("/v4/", 0) == 0;
  const bool v5 = r.target == "/v5";
  if (!v4 && !v5) {
    response.status = 404;
    return response;
  }
  Upload upload;
  upload.version = v4 ? "v4" : "v5";
  upload.target = r.target;
  upload.headers = r.headers;
  std::vector<MultipartPart> parts;
  auto type = r.headers.find("content-type");
  // An upload that does not parse is still recorded, but without fields or zip, because the parts
  // are copied only after full success.
  if (type != r.headers.end() && ParseMultipart(r.body, type->second, &parts)) {
    for (auto& part : parts) {
      if (part.isFile) {
        upload.fileField = part.name;
        upload.fileName = part.fileName;
        upload.zip = std::move(part.content);
      } else {
        upload.fields[part.name] = part.content;
      }
    }
    upload.unpacked = UnpackZip(upload.zip, dir_.path(), &upload.entries);
  }
  // Built before the move below, which leaves upload.fileName unusable.
  const std::string fileUrl = "https://storage.invalid/" + upload.fileName;
  uploads_.push_back(std::move(upload));
  // The status is applied after recording, so an upload answered with an error still shows up in
  // uploads().
  response.status = knobs_.uploadStatus;
  if (v4) {
    // The v4 answer gives the file's address in the JSON body, the v5 answer in the Location
    // header; one knob for each leaves the address out.
    const std::string data = knobs_.v4EmptyData ? "{}" : Json({{"source_url", Quoted(fileUrl)}});
    response.body = Json({{"code", "0"}, {"message", Quoted("ok")}, {"request_id", Quoted("r1")}, {"data", data}});
  } else if (!knobs_.v5NoLocation) {
    response.headers.push_back({"Location", fileUrl});
  }
  return response;
}

}  // namespace kivo::test
