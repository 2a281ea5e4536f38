// The Base64 encoder of the attachment loop over a 64 MiB file's bytes, in
// the 57-byte blocks the mail is made of, against the physical floor:
// copying the same bytes with memcpy, whole and block by block.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "netferry/core/Base64.h"

namespace {

constexpr std::size_t FileSize = 64 * 1024 * 1024 / 57 * 57;  // whole blocks of 64 MiB

const std::vector<uint8_t>& Data() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> bytes(FileSize);
    std::mt19937 generator(64);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(generator());
    return bytes;
  }();
  return data;
}

// What the attachment loop does: one line of at most 76 characters per
// block, here appended to an output area as the socket layer gathers it.
void BM_EncodeBase64Line(benchmark::State& state) {
  const std::vector<uint8_t>& data = Data();
  std::vector<char> out(FileSize / 57 * 76);
  for (auto _ : state) {
    char* at = out.data();
    for (std::size_t i = 0; i < FileSize; i += 57) at += EncodeBase64Line(data.data() + i, 57, at);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(FileSize));
}
BENCHMARK(BM_EncodeBase64Line)->Unit(benchmark::kMillisecond);

// The interface that returns a text per block.
void BM_EncodeBase64Block(benchmark::State& state) {
  const std::vector<uint8_t>& data = Data();
  for (auto _ : state) {
    std::size_t total = 0;
    uint8_t block[57];
    for (std::size_t i = 0; i < FileSize; i += 57) {
      std::memcpy(block, data.data() + i, 57);
      total += EncodeBase64Block(block, 57).size();
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(FileSize));
}
BENCHMARK(BM_EncodeBase64Block)->Unit(benchmark::kMillisecond);

// The floor: the same bytes copied once.
void BM_MemcpyWhole(benchmark::State& state) {
  const std::vector<uint8_t>& data = Data();
  std::vector<uint8_t> out(FileSize);
  for (auto _ : state) {
    std::memcpy(out.data(), data.data(), FileSize);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(FileSize));
}
BENCHMARK(BM_MemcpyWhole)->Unit(benchmark::kMillisecond);

// The floor at the encoder's grain: 57 bytes in, 76 bytes out per block.
void BM_MemcpyPerBlock(benchmark::State& state) {
  const std::vector<uint8_t>& data = Data();
  std::vector<char> out(FileSize / 57 * 76);
  for (auto _ : state) {
    char* at = out.data();
    for (std::size_t i = 0; i < FileSize; i += 57, at += 76) {
      std::memcpy(at, data.data() + i, 57);
      benchmark::DoNotOptimize(at);
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(FileSize));
}
BENCHMARK(BM_MemcpyPerBlock)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
