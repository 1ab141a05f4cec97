// The JSON reader and writer beside JsonCpp and nlohmann-json, on a server
// answer of about 100 KB and a configuration file of about 20 KB: parse the
// text into each library's document, and write a parsed document back out
// compactly. One iteration is one document; bytes/s is the text's size per
// second.
#include <json/json.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "net/json/json.h"
#include "support/json_documents.h"
#include "support/peer.h"

namespace {

using Text = const std::string& (*)();

// The text is fetched once before the loop, so producing it is not timed. The document is built
// and destroyed within each iteration, so releasing its memory counts towards reading, as it does
// in the other two readers.
void OwnRead(benchmark::State& state, Text text) {
  const std::string& t = text();
  for (auto _ : state) {
    json::Value v = json::Deserialize(t);
    benchmark::DoNotOptimize(&v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}

void OwnWrite(benchmark::State& state, Text text) {
  const json::Value v = json::Deserialize(text());
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = json::Serialize(v);
    // Throughput counts the bytes actually written, since a library's output may differ in length
    // from the source text: 1,000 iterations of 20,000 bytes report 20,000,000.
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void JsonCppRead(benchmark::State& state, Text text) {
  const std::string& t = text();
  Json::CharReaderBuilder builder;
  // The builder hands over a raw pointer that the caller must delete, hence the unique_ptr. One
  // reader serves all iterations, which keeps its construction out of the timing.
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  for (auto _ : state) {
    Json::Value v;
    std::string errors;
    // A failed parse marks the row as an error and leaves before any throughput is set.
    if (!reader->parse(t.data(), t.data() + t.size(), &v, &errors)) return state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(&v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}

void JsonCppWrite(benchmark::State& state, Text text) {
  const std::string& t = text();
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value v;
  std::string errors;
  reader->parse(t.data(), t.data() + t.size(), &v, &errors);
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";  // compact, as the other two write
  size_t bytes = 0;
  for (auto _ : state) {
    // writeString makes a new stream writer from the builder's settings on each call, so that
    // setup is part of the measured cost.
    std::string out = Json::writeString(writer, v);
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void NlohmannRead(benchmark::State& state, Text text) {
  const std::string& t = text();
  for (auto _ : state) {
    // By default parse throws on malformed text instead of returning a status, so there is no
    // result to test here.
    nlohmann::json v = nlohmann::json::parse(t);
    benchmark::DoNotOptimize(&v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}

void NlohmannWrite(benchmark::State& state, Text text) {
  const nlohmann::json v = nlohmann::json::parse(text());
  size_t bytes = 0;
  for (auto _ : state) {
    // Called without an indent, dump writes everything on one line with no added whitespace.
    std::string out = v.dump();
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

[[maybe_unused]] const bool registered = [] {
  // The table holds function pointers and does not call them, so no document text is requested
  // during static initialisation; each benchmark asks for its text when it runs.
  const std::pair<const char*, Text> documents[] = {{"server answer 100 KB", kivo_bench::DocumentText},
                                                    {"config 20 KB", kivo_bench::ConfigText}};
  for (const auto& [name, text] : documents) {
    const std::string read = std::string("read ") + name;
    const std::string write = std::string("write ") + name;
    // Before C++20 a lambda cannot capture a structured binding, so the pointer is copied into an
    // ordinary variable first. Capturing that by value keeps it valid after the loop ends.
    Text t = text;
    kivo_bench::Row(read, kivo_bench::kOwn, [t](benchmark::State& s) { OwnRead(s, t); });
    kivo_bench::Row(read, "jsoncpp", [t](benchmark::State& s) { JsonCppRead(s, t); });
    kivo_bench::Row(read, "nlohmann-json", [t](benchmark::State& s) { NlohmannRead(s, t); });
    kivo_bench::Row(write, kivo_bench::kOwn, [t](benchmark::State& s) { OwnWrite(s, t); });
    kivo_bench::Row(write, "jsoncpp", [t](benchmark::State& s) { JsonCppWrite(s, t); });
    kivo_bench::Row(write, "nlohmann-json", [t](benchmark::State& s) { NlohmannWrite(s, t); });
  }
  return true;
}();

}  // namespace
