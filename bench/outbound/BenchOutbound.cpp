// BuildList over 100 redirects, an outbound of 500 entries and a netmail
// folder of 20,000 messages (20 of them for redirected systems), against
// the bare cost of listing those folders and opening, reading 190 bytes of
// and closing each of their files once. The ratio of the two is printed at
// the end; the case-insensitive file layer must keep it small.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include "netferry/config/Configuration.h"
#include "netferry/config/Redirects.h"
#include "netferry/outbound/BuildList.h"
#include "platform/files/Files.h"
#include "tests/fixtures/Fixtures.h"

namespace {

constexpr int Redirects = 100;
constexpr int Messages = 20000;
constexpr int RedirectedMessages = 20;

struct TNode {
  fixtures::TTempDir root;

  TNode() {
    fixtures::MapDrive('C', root.Path());
    Configuration = TConfiguration();
    Configuration.OurZone = 2;
    Configuration.OutboundDir = "C:\\BT\\OUT";
    Configuration.NetmailDir = "C:\\FD\\MAIL\\";
    for (int node = 1; node <= Redirects; ++node) {
      AddRedirect("REDIRECT 2:230/" + std::to_string(node) + " node" + std::to_string(node) + "@example.org Node");
      // One packet and a flow file of four lines: five entries per address.
      const std::string base = root / fixtures::BinkleyBase("bt/out", {2, 230, static_cast<uint16_t>(node), 0}, 2);
      fixtures::WriteSized(base + ".out", 2000);
      std::string flow;
      for (int k = 1; k <= 4; ++k) {
        const std::string name = "F" + std::to_string(node) + "_" + std::to_string(k) + ".ZIP";
        fixtures::WriteSized(root / ("files/" + name), 1000 + k);
        flow += (k == 1 ? "^C:\\FILES\\" : "C:\\FILES\\") + name + "\r\n";
      }
      fixtures::WriteBytes(base + ".flo", flow);
    }
    for (int i = 1; i <= Messages; ++i) {
      fixtures::TStoredMessage m;
      if (i % (Messages / RedirectedMessages) == 0) {
        m.DestNet = 230;
        m.DestNode = static_cast<uint16_t>(i / (Messages / RedirectedMessages));
      } else {
        m.DestNet = 231;
        m.DestNode = static_cast<uint16_t>(i % 1000);
      }
      m.Subject = "Message " + std::to_string(i);
      m.Text = fixtures::Kludge("MSGID", "2:230/0 " + std::to_string(i)) + std::string(200, 't') + "\r";
      fixtures::WriteBytes(root / ("fd/mail/" + std::to_string(i) + ".msg"), m.Bytes());
    }
  }
};

TNode& Node() {
  static TNode node;
  return node;
}

void ReadFolder(const std::string& folder, benchmark::State& state) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) {
    state.SkipWithError("folder missing");
    return;
  }
  char buffer[190];
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = open((folder + "/" + e->d_name).c_str(), O_RDONLY);
    if (fd < 0) continue;
    benchmark::DoNotOptimize(read(fd, buffer, sizeof buffer));
    close(fd);
  }
  closedir(dir);
}

void BM_ListAndReadBaseline(benchmark::State& state) {
  TNode& node = Node();
  for (auto _ : state) {
    ReadFolder(node.root / "bt/out", state);
    ReadFolder(node.root / "files", state);
    ReadFolder(node.root / "fd/mail", state);
  }
}

// The same reading through the file layer (listing with a wildcard, opening
// by DOS path): what the scan cannot do for less.
void LayerReadFolder(const std::string& folder) {
  char buffer[190];
  for (const std::string& name : platform::files::ListFiles(folder + "*.*")) {
    platform::files::TFile file;
    if (!file.Open(folder + name, platform::files::TFile::fmRead)) continue;
    benchmark::DoNotOptimize(file.Read(buffer, sizeof buffer));
    file.Close();
  }
}

void BM_LayerListAndRead(benchmark::State& state) {
  Node();
  for (auto _ : state) {
    LayerReadFolder("C:\\BT\\OUT\\");
    LayerReadFolder("C:\\FILES\\");
    LayerReadFolder("C:\\FD\\MAIL\\");
  }
}

void BM_BuildList(benchmark::State& state) {
  Node();
  bool result = false;
  TSendList list;
  for (auto _ : state) {
    result = BuildList(list);
    benchmark::DoNotOptimize(result);
  }
  if (!result || list.Count != MaxSendEntries) state.SkipWithError("unexpected send list");
  state.counters["entries"] = list.Count;
}

BENCHMARK(BM_ListAndReadBaseline)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_LayerListAndRead)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_BuildList)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Prints the ratio of BuildList to the baseline after the usual table.
class TRatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.iterations > 0) perIteration_[run.benchmark_name()] = run.real_accumulated_time / run.iterations;
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto base = perIteration_.find("BM_ListAndReadBaseline/min_time:2.000");
    const auto build = perIteration_.find("BM_BuildList/min_time:2.000");
    const auto layer = perIteration_.find("BM_LayerListAndRead/min_time:2.000");
    if (base == perIteration_.end() || build == perIteration_.end() || base->second <= 0) return;
    std::printf("BuildList / baseline = %.2f\n", build->second / base->second);
    if (layer != perIteration_.end() && layer->second > 0)
      std::printf("file layer / baseline = %.2f, BuildList / file layer = %.2f\n", layer->second / base->second,
                  build->second / layer->second);
  }

 private:
  std::map<std::string, double> perIteration_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  TRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
