/*
 * Turns enciphered log files back into text and collects what a log prints. A test splits a file
 * with ReadLines and passes each line to DecipherLine, which relies on DecodeBase64 before it
 * decrypts; a failure at either stage gives nullopt, not partial text. ConsoleCapture keeps its
 * lines in a mutex-guarded state that it shares with the hook it installs.
 */
#include "bridge/bridge_test_util.h"

#include <openssl/evp.h>

#include <fstream>

#include "bridge/plenar_log.h"

namespace kivo::test {

std::optional<std::vector<unsigned char>> DecodeBase64(const std::string& text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  // Four characters yield at most three bytes: a 24-character text gets 18 bytes here, and padding
  // is cut off below.
  std::vector<unsigned char> out(text.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  size_t size = static_cast<size_t>(n);
  // EVP_DecodeBlock counts padding as zero bytes.
  if (text.back() == '=') --size;
  // "QQ==" decodes to a count of 3 and both checks fire, leaving 1 byte; "QUI=" leaves 2.
  if (text.size() >= 2 && text[text.size() - 2] == '=') --size;
  out.resize(size);
  return out;
}

std::optional<std::string> DecipherLine(const std::string& base64, const std::string& key,
                                        const std::string& iv) {
  auto sealed = DecodeBase64(base64);
  // OpenSSL reads key and IV through bare pointers, so a shorter string would be read past its
  // end.
  if (!sealed || key.size() != 16 || iv.size() != 16) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(),
                                                                 EVP_CIPHER_CTX_free);
  std::string plain(sealed->size() + 16, '\0');
  int n = 0, last = 0;
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  // The final step checks the padding, so a wrong key or a cut line usually fails there.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(iv.data())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &n, sealed->data(), static_cast<int>(sealed->size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + n, &last) != 1) {
    return std::nullopt;
  }
  plain.resize(static_cast<size_t>(n + last));
  return plain;
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

void ConsoleCapture::Install(bridge::PlenarLog& log) {
  // The hook owns a share of the state, so it may still run after the capture object is gone.
  std::shared_ptr<State> state = state_;
  log.setConsoleForTesting([state](std::string_view text) {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->lines.emplace_back(text);
  });
}

void ConsoleCapture::Uninstall(bridge::PlenarLog& log) { log.setConsoleForTesting(nullptr); }

std::vector<std::string> ConsoleCapture::Lines() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->lines;
}

std::vector<std::string> ConsoleCapture::Matching(std::string_view text) const {
  std::vector<std::string> out;
  for (const std::string& line : Lines()) {
    if (line.find(text) != std::string::npos) out.push_back(line);
  }
  return out;
}

std::string ConsoleCapture::All() const {
  std::string all;
  for (const std::string& line : Lines()) all += line;
  return all;
}

void ConsoleCapture::Clear() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->lines.clear();
}

}  // namespace kivo::test
