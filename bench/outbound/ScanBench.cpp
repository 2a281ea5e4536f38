// The outbound scan of a hub: 500 redirected systems (a packet and a flow
// file of one line each) in an outbound that also holds thousands of other
// nodes' files. Each case is three scans, the median printed; the cost
// beyond the empty outbound must stay small and grow with the folder's
// size plus the systems, not with their product.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "netferry/config/Configuration.h"
#include "netferry/config/Redirects.h"
#include "netferry/outbound/Outbound.h"
#include "netferry/outbound/SendList.h"
#include "tests/fixtures/Fixtures.h"

namespace {

struct TCase {
  int systems;
  int others;
};

// A node with SYSTEMS redirects and OTHERS files of unredirected nodes in
// its outbound, mapped as drive C.
struct TNode {
  fixtures::TTempDir root;

  TNode(int systems, int others) {
    fixtures::MapDrive('C', root.Path());
    Configuration = TConfiguration();
    Configuration.OurZone = 2;
    Configuration.OutboundDir = "C:\\BT\\OUT";
    fixtures::MakeDirs(root / "bt/out");
    fixtures::MakeDirs(root / "files");
    for (int node = 1; node <= systems; ++node) {
      AddRedirect("REDIRECT 2:230/" + std::to_string(node) + " node" + std::to_string(node) + "@example.org Node");
      const std::string base = root / fixtures::BinkleyBase("bt/out", {2, 230, static_cast<uint16_t>(node), 0}, 2);
      fixtures::WriteSized(base + ".out", 2000);
      const std::string file = "F" + std::to_string(node) + ".ZIP";
      fixtures::WriteSized(root / ("files/" + file), 1000);
      fixtures::WriteBytes(base + ".flo", "^C:\\FILES\\" + file + "\r\n");
    }
    static const char* const extensions[] = {"out", "flo", "hut", "clo", "req"};
    for (int i = 0; i < others; ++i) {
      const fixtures::TAddress other{2, static_cast<uint16_t>(300 + i / 1000), static_cast<uint16_t>(i % 1000), 0};
      fixtures::WriteSized(root / (fixtures::BinkleyBase("bt/out", other, 2) + "." + extensions[i % 5]), 100);
    }
  }
};

TSendList list;

double SecondsOfOneScan() {
  list.Clear();
  const auto start = std::chrono::steady_clock::now();
  ScanOutbound(list);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double MedianOfThree() {
  std::vector<double> runs;
  for (int i = 0; i < 3; ++i) runs.push_back(SecondsOfOneScan());
  std::sort(runs.begin(), runs.end());
  return runs[1];
}

// Each node stays until the end: a folder of thousands of files deleted
// between two cases would only measure its removal.
std::vector<std::unique_ptr<TNode>> nodes;

double Measure(const TCase& c) {
  nodes.push_back(std::make_unique<TNode>(c.systems, c.others));
  SecondsOfOneScan();  // the folder's entries in the page cache, as on a node that scans every minute
  const double seconds = MedianOfThree();
  // A packet and a listed file a system, as far as the list takes them.
  const int expected = std::min(MaxSendEntries, 2 * c.systems);
  if (list.Count != expected) {
    std::printf("the scan of %d systems and %d other files found %d entries, not %d\n", c.systems, c.others,
                list.Count, expected);
    std::exit(1);
  }
  return seconds;
}

}  // namespace

int main() {
  std::printf("%-8s %-12s %-12s %-15s %s\n", "systems", "other files", "scan (s)", "beyond none (s)",
              "per 1,000 files (ms)");
  double none = 0;
  for (const TCase& c : {TCase{500, 0}, TCase{500, 20000}, TCase{500, 50000}}) {
    const double seconds = Measure(c);
    if (c.others == 0) {
      none = seconds;
      std::printf("%-8d %-12d %-12.4f %-15s -\n", c.systems, c.others, seconds, "-");
    } else {
      const double beyond = seconds - none;
      std::printf("%-8d %-12d %-12.4f %-15.4f %.3f\n", c.systems, c.others, seconds, beyond, beyond * 1e6 / c.others);
    }
  }
  std::printf("%-8s %-12s %-12s\n", "systems", "other files", "scan (s)");
  for (const TCase& c : {TCase{100, 20000}, TCase{250, 20000}})
    std::printf("%-8d %-12d %-12.4f\n", c.systems, c.others, Measure(c));
  std::printf("goal: 500 systems, 20,000 other files at most 0.5 s beyond none (medians of three scans)\n");
  return 0;
}
