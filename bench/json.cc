// Throughput of the JSON writer and reader on a document of about 100 KB:
// an object holding an array of records like a server's answer (numbers,
// texts with escapes, a nested list and object per record).
#include <benchmark/benchmark.h>

#include <string>

#include "net/json/json.h"
#include "support/json_documents.h"

namespace {

using kivo_bench::DocumentText;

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
