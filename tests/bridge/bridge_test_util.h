// Helpers of the bridge tests: reading the enciphered log files back with an
// independent decoder (OpenSSL's decrypt side, which the library never
// uses), and catching what a log prints to its console.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::bridge {
class PlenarLog;
}

namespace kivo::test {

// Base64 then AES-128-CBC/PKCS#7 decrypt of one file line (no line feed);
// nullopt when any step fails.
std::optional<std::string> DecipherLine(const std::string& base64, const std::string& key,
                                        const std::string& iv);
// The raw cipher bytes of one file line; nullopt when it is not base64.
std::optional<std::vector<unsigned char>> DecodeBase64(const std::string& text);
// The lines of a file, without their line feeds.
std::vector<std::string> ReadLines(const std::string& path);

// Catches the console copies of a log's lines. Install() hooks it on `log`
// (queued like the lines); the hook stays until Uninstall().
class ConsoleCapture {
 public:
  void Install(bridge::PlenarLog& log);
  static void Uninstall(bridge::PlenarLog& log);
  std::vector<std::string> Lines() const;
  // The captured lines holding `text`.
  std::vector<std::string> Matching(std::string_view text) const;
  std::string All() const;
  void Clear();

 private:
  struct State {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace kivo::test
