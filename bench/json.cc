// Throughput of the JSON writer and reader on a document of about 100 KB:
// an object holding an array of records like a server's answer (numbers,
// texts with escapes, a nested list and object per record).
#include <benchmark/benchmark.h>

#include <string>

#include "net/json/json.h"

namespace {

json::Value MakeDocument(size_t target_bytes) {
  json::Array records;
  json::Value root{json::Object()};
  for (int i = 0; json::Serialize(root).size() < target_bytes; ++i) {
    json::Object record;
    record["id"] = i;
    record["uid"] = "user_" + std::to_string(i * 7919);
    record["score"] = i * 0.25;
    record["online"] = (i % 3) == 0;
    record["path"] = "https://127.0.0.1/files/v2/" + std::to_string(i) + "/log \"x\"";
    json::Array ports;
    ports.push_back(json::Value(8000));
    ports.push_back(json::Value(8080));
    ports.push_back(json::Value(16285));
    record["ports"] = ports;
    json::Object geo;
    geo["lat"] = 48.8566 + i;
    geo["city"] = "Paris";
    record["geo"] = geo;
    records.push_back(json::Value(record));
    if (i % 64 == 0 || json::Serialize(root).size() + 200 >= target_bytes) {
      json::Object object;
      object["records"] = records;
      object["version"] = 3;
      root = json::Value(object);
    }
  }
  return root;
}

const std::string& DocumentText() {
  static const std::string text = json::Serialize(MakeDocument(100 * 1024));
  return text;
}

void BM_JsonSerialize100KB(benchmark::State& state) {
  const json::Value document = json::Deserialize(DocumentText());
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = json::Serialize(document);
    bytes += text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_JsonSerialize100KB);

void BM_JsonDeserialize100KB(benchmark::State& state) {
  const std::string& text = DocumentText();
  for (auto _ : state) {
    json::Value value = json::Deserialize(text);
    benchmark::DoNotOptimize(&value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonDeserialize100KB);

}  // namespace
