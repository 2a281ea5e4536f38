// The hot loop of a large attachment: one 76-character Base64 line at a
// time, against copying the same bytes with memcpy; and the whole
// message-text loop writing 64 MiB and 512 MiB attachments into a folder,
// with the peak resident size after each.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <random>
#include <string>
#include <vector>

#include "netferry/config/Configuration.h"
#include "netferry/core/Base64.h"
#include "netferry/retrieval/AttachmentDecoder.h"

namespace {

constexpr std::size_t LineLength = 76;
constexpr std::size_t LineCount = 16384;  // 1.2 MiB of text: within the caches' reach, as a line stream is

std::vector<std::string> EncodedLines(std::size_t count) {
  static constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 random(1);
  std::vector<std::string> lines(count, std::string(LineLength, 'A'));
  for (std::string& line : lines)
    for (char& c : line) c = Alphabet[random() & 63];
  return lines;
}

const std::vector<std::string>& Lines() {
  static const std::vector<std::string> lines = EncodedLines(LineCount);
  return lines;
}

void BM_DecodeBase64LineTo(benchmark::State& state) {
  const auto& lines = Lines();
  std::vector<char> out(DecodedLength(LineLength));
  for (auto _ : state) {
    for (const std::string& line : lines) {
      benchmark::DoNotOptimize(DecodeBase64LineTo(line, out.data()));
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * lines.size() * LineLength));
}
BENCHMARK(BM_DecodeBase64LineTo);

// The declared form, which returns a new text per line.
void BM_DecodeBase64Line(benchmark::State& state) {
  const auto& lines = Lines();
  for (auto _ : state)
    for (const std::string& line : lines) benchmark::DoNotOptimize(DecodeBase64Line(line));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * lines.size() * LineLength));
}
BENCHMARK(BM_DecodeBase64Line);

// The same 76 bytes a line, copied instead of decoded.
void BM_MemcpyLine(benchmark::State& state) {
  const auto& lines = Lines();
  std::vector<char> out(LineLength);
  for (auto _ : state) {
    for (const std::string& line : lines) {
      std::memcpy(out.data(), line.data(), LineLength);
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * lines.size() * LineLength));
}
BENCHMARK(BM_MemcpyLine);

// All lines' bytes in one copy: the bound of moving them at all.
void BM_MemcpyBlock(benchmark::State& state) {
  std::string in;
  for (const std::string& line : Lines()) in += line;
  std::vector<char> out(in.size());
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), in.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_MemcpyBlock);

// ---- The whole loop: a mail with one large attachment, lines from memory ----

class TRepeatedMail : public TMessageLines {
 public:
  explicit TRepeatedMail(std::size_t dataLines) : dataLines_(dataLines) {}
  bool Next(std::string_view& Line) override {
    static const char* const Head[] = {"Subject: BIG.BIN", "Content-type: Multipart/Mixed; boundary=Message-Boundary-7",
                                       "", "--Message-Boundary-7",
                                       "Content-type: application/octet-stream; name=BIG.BIN",
                                       "Content-transfer-encoding: BASE64", ""};
    constexpr std::size_t HeadCount = sizeof Head / sizeof Head[0];
    const std::size_t at = next_++;
    if (at < HeadCount) Line = Head[at];
    else if (at < HeadCount + dataLines_) Line = Lines()[(at - HeadCount) % LineCount];
    else if (at == HeadCount + dataLines_) Line = "--Message-Boundary-7--";
    else return false;
    return true;
  }

 private:
  std::size_t dataLines_;
  std::size_t next_ = 0;
};

class TNoCopy : public TSavedCopy {
 public:
  void WriteLine(std::string_view Line) override { benchmark::DoNotOptimize(Line.data()); }
};

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

// The peak resident size of the process so far: it must not grow with the
// attachment.
double PeakRssKiB() {
  struct rusage usage;
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss);
}

void BM_MessageTextLoop(benchmark::State& state) {
  const char* tmp = std::getenv("TMPDIR");
  std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/nf-decode-XXXXXX";
  if (!::mkdtemp(folder.data())) std::abort();
  Configuration.InboundDir = folder + "/";
  const std::size_t dataLines = (static_cast<std::size_t>(state.range(0)) << 20) / 57 + 1;
  for (auto _ : state) {
    TRepeatedMail mail(dataLines);
    TNoCopy copy;
    TNoGetProgress fields;
    RunMessageText(mail, copy, fields);
    state.PauseTiming();
    ::unlink((folder + "/BIG.BIN").c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * dataLines * LineLength));
  state.counters["peak_rss_KiB"] = PeakRssKiB();
  ::nftw(folder.c_str(), RemoveEntry, 8, FTW_DEPTH | FTW_PHYS);
}
// Attachment sizes in MiB; the file is written, put on disk and deleted.
BENCHMARK(BM_MessageTextLoop)->Arg(64)->Arg(512)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
