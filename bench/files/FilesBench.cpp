// Resolving names given in upper case in a folder of 20,000 lower-case
// files, against stat-ing (or opening) the real names directly: what the
// case-blind layer costs a scan of a large outbound or netmail folder.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/files/Files.h"
#include "platform/runtime/Settings.h"

namespace {

constexpr int kFiles = 20000;

// real[i] and given[i] name the same file: once as it is on disk, once as an upper-case DOS path
// that resolves only through the mapped drive C.
struct TFolder {
  std::string root;
  std::vector<std::string> real, given;

  TFolder() {
    const char* tmp = std::getenv("TMPDIR");
    root = std::string(tmp && *tmp ? tmp : "/tmp") + "/nf-bench-XXXXXX";
    if (!::mkdtemp(root.data())) std::abort();
    ::mkdir((root + "/netmail").c_str(), 0777);
    for (int i = 0; i < kFiles; ++i) {
      char name[32];
      // The unsigned product wraps at 32 bits, and since the multiplier is odd no two values of i
      // share a name. The names come out scattered instead of ascending: 1 gives 9e3779b1.msg, 2
      // gives 3c6ef362.msg.
      std::snprintf(name, sizeof name, "%08x.msg", i * 2654435761u);
      real.push_back(root + "/netmail/" + name);
      std::string upper = name;
      for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      given.push_back("C:\\NETMAIL\\" + upper);
      // The files stay empty. The size checks below rely on this, as a sum of zero then means that
      // every file was found.
      const int fd = ::open(real.back().c_str(), O_WRONLY | O_CREAT, 0666);
      ::close(fd);
    }
    // Drives are indexed by letter, so C is entry 2. Without this mapping the given names would
    // not lead to this folder.
    platform::Settings().Drives['C' - 'A'] = root;
  }
  // Runs at program exit, as the one instance is static. FTW_DEPTH visits the contents before
  // their folder, which remove can delete only when empty.
  ~TFolder() {
    ::nftw(root.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
           FTW_DEPTH | FTW_PHYS);
  }
};

// Built on the first call and then shared. Each benchmark calls this before its timing loop, so
// creating 20,000 files is never timed.
TFolder& Folder() {
  static TFolder folder;
  return folder;
}

void ResolveAndStatUpperCase(benchmark::State& state) {
  TFolder& folder = Folder();
  for (auto _ : state) {
    int64_t total = 0;
    for (const std::string& name : folder.given) total += platform::files::FileSize(name);
    if (total != 0) state.SkipWithError("a file was not found");
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}

void StatRealNames(benchmark::State& state) {
  TFolder& folder = Folder();
  for (auto _ : state) {
    int64_t total = 0;
    for (const std::string& name : folder.real) {
      struct stat st;
      // The conditional binds last: a failed stat or anything but a regular file adds -1. Found
      // files add 0, so errors cannot cancel out.
      total += ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : -1;
    }
    if (total != 0) state.SkipWithError("a file was not found");
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}

// Opening, reading a message header and closing, as a netmail scan does.
void OpenAndReadUpperCase(benchmark::State& state) {
  TFolder& folder = Folder();
  char buffer[190];
  for (auto _ : state) {
    int64_t total = 0;
    for (const std::string& name : folder.given) {
      platform::files::TFile file;
      if (!file.Open(name, platform::files::TFile::fmRead)) {
        state.SkipWithError("a file was not opened");
        // Leaves only the inner loop; after SkipWithError the outer loop ends by itself.
        break;
      }
      total += file.Read(buffer, sizeof buffer);
      file.Close();
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}

void OpenAndReadRealNames(benchmark::State& state) {
  TFolder& folder = Folder();
  char buffer[190];
  for (auto _ : state) {
    int64_t total = 0;
    for (const std::string& name : folder.real) {
      const int fd = ::open(name.c_str(), O_RDONLY);
      if (fd < 0) {
        state.SkipWithError("a file was not opened");
        break;
      }
      // With empty files this read returns 0 at once, so the cost is that of the three calls, not
      // of moving data.
      total += ::read(fd, buffer, sizeof buffer);
      ::close(fd);
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}

void ListAllMessages(benchmark::State& state) {
  // Called for its side effects: the files and the drive mapping must exist before the listing.
  Folder();
  for (auto _ : state) {
    const std::vector<std::string> names = platform::files::ListFiles("C:\\NETMAIL\\*.MSG");
    // Fewer than 20,000 names would mean that the upper-case pattern missed lower-case files, and
    // the timing would cover less work.
    if (names.size() != static_cast<std::size_t>(kFiles)) state.SkipWithError("listing incomplete");
    benchmark::DoNotOptimize(names.data());
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}

}  // namespace

// Each direct variant is registered just before its upper-case counterpart, so the two results
// print together.
BENCHMARK(StatRealNames)->Unit(benchmark::kMillisecond);
BENCHMARK(ResolveAndStatUpperCase)->Unit(benchmark::kMillisecond);
BENCHMARK(OpenAndReadRealNames)->Unit(benchmark::kMillisecond);
BENCHMARK(OpenAndReadUpperCase)->Unit(benchmark::kMillisecond);
BENCHMARK(ListAllMessages)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
