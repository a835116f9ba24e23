// The payload cipher: encrypt_string and decrypt_string on a 1 KiB text and on a text the size of an
// upload message carrying a batch of 40 actions (the largest message the service sends regularly).
#include <benchmark/benchmark.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <memory>
#include <sstream>
#include <string>

#include "bench/bench_root.h"
#include "upload/AES.h"

namespace {

const char* const kKey = "k3Y8pQ2vX7mN4tR9";

std::string kibText() {
  std::string s;
  while (s.size() < 1024) s += "The quick brown fox jumps over the lazy dog. ";
  s.resize(1024);
  return s;
}

// Laid out as the upload of an action batch: the header members, then "actions" with 40 rows,
// every value a string, pretty-printed.
std::string actionBatchText() {
  namespace pt = boost::property_tree;
  pt::ptree doc;
  doc.put("msg_type", "5");
  doc.put("app_name", "BenchApp");
  doc.put("app_version", "1.0.0");
  doc.put("device_id", "3f2504e0-4f89-11d3-9a0c-0305e82c3301");
  doc.put("ov_devid", "4C4C4544-0042-3510-8052-B4C04F4E4D32");
  doc.put("timestamp", "1700000000");
  pt::ptree actions;
  for (int i = 0; i < 40; ++i) {
    pt::ptree row;
    row.put("key", "MainWindow.Toolbar.Export");
    row.put("count", "1");
    row.put("data", "format=pdf;pages=" + std::to_string(i) + ";size=A4;colour=yes");
    row.put("timestamp", std::to_string(1700000000 + i));
    actions.push_back({"", row});
  }
  doc.add_child("actions", actions);
  std::ostringstream out;
  pt::write_json(out, doc, true);
  return out.str();
}

std::string textFor(int which) { return which == 0 ? kibText() : actionBatchText(); }

void BM_Encrypt(benchmark::State& state, int which) {
  const std::string plain = textFor(which);
  AesCipher aes;
  for (auto _ : state) {
    auto c = aes.encrypt_string(plain.c_str(), kKey);
    if (!c) {
      state.SkipWithError("encrypt_string failed");
      break;
    }
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(plain.size()));
  state.counters["plain_bytes"] = static_cast<double>(plain.size());
}
BENCHMARK_CAPTURE(BM_Encrypt, kib, 0);
BENCHMARK_CAPTURE(BM_Encrypt, batch40, 1);

void BM_Decrypt(benchmark::State& state, int which) {
  const std::string plain = textFor(which);
  AesCipher aes;
  const auto cipher = aes.encrypt_string(plain.c_str(), kKey);
  if (!cipher) {
    state.SkipWithError("encrypt_string failed");
    return;
  }
  const auto back = aes.decrypt_string(cipher->c_str(), kKey);
  if (!back || *back != plain) {
    state.SkipWithError("decrypt_string did not give the plain text back");
    return;
  }
  for (auto _ : state) {
    auto p = aes.decrypt_string(cipher->c_str(), kKey);
    if (!p) {
      state.SkipWithError("decrypt_string failed");
      break;
    }
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(plain.size()));
  state.counters["cipher_bytes"] = static_cast<double>(cipher->size());
}
BENCHMARK_CAPTURE(BM_Decrypt, kib, 0);
BENCHMARK_CAPTURE(BM_Decrypt, batch40, 1);

}  // namespace

// The cipher writes no log, but a root keeps any stray state away from the machine all the same.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ovlbench::BenchRoot root;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
