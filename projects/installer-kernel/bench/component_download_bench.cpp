// Benchmark (run by hand, not a test): the component download against a plain
// libcurl transfer of the same body from the test web server over HTTPS, for a
// 1 MiB package (where fixed costs per download show) and a 100 MiB one (where
// the rate shows). Each round is one pair, component and plain, in alternating
// order; the figure is the median of the pairs' ratios plain time / component
// time (1.0: as fast as plain libcurl), so that the machine's load, which
// changes between rounds, cancels out within a pair.
//
// The component looks the system proxies up for its URL inside the timed
// download, as the product does: every round asks for a URL that the process
// has not seen (another query), after one lookup of another URL of the server
// outside the timing (the product has asked the update service before it
// downloads). The plain transfer uses no proxy and writes the body to a file
// with fwrite, on a new handle each time.
//
//   tools/test-server/start.sh build/test/bench-server
//   QUORRA_TEST_SERVER_INFO=$PWD/build/test/bench-server/info.json tools/wine-run.sh
//     build/test/projects/installer-kernel/component_download_bench.exe [small rounds] [large rounds]
//   tools/test-server/stop.sh build/test/bench-server

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "brand/app_data.h"
#include "brand/product.h"
#include "cpr-helper/cpr_helper.h"
#include "installer-kernel/component.h"
#include "installer-kernel/scenario_executor_signals.h"
#include "test_server/test_server.h"

namespace {

class BenchComponent : public InstallerKernel::Component {
 public:
  BenchComponent() : Component(InstallerKernel::ComponentType::Application) {}
  bool CanBeInstalled(InstallerKernel::ScenarioContext*) override { return false; }
  bool CanBeUninstalled(InstallerKernel::ScenarioContext*) override { return false; }
  bool CanBeRepaired(InstallerKernel::ScenarioContext*) override { return false; }
  bool CanBeExecutedInMsiTransaction() override { return false; }
  void Install(InstallerKernel::ScenarioContext*) override {}
  void Update(InstallerKernel::ScenarioContext*) override {}
  void Uninstall(InstallerKernel::ScenarioContext*) override {}
  void Repair(InstallerKernel::ScenarioContext*) override {}
  using Component::Download;
};

struct Sink {
  std::size_t received = 0;
  std::FILE* file = nullptr;
};

size_t Receive(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  sink->received += size * count;
  if (std::fwrite(data, size, count, sink->file) != count) {
    return 0;
  }
  return size * count;
}

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The options the component's transfer sets, on a new handle, without proxy.
double PlainSeconds(const std::string& url, const std::filesystem::path& file, std::size_t size) {
  const auto start = std::chrono::steady_clock::now();
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, ("User-Agent: " + ProductIdentity()).c_str());
  headers = curl_slist_append(headers, "Expect:");
  Sink sink;
  sink.file = _wfopen(file.c_str(), L"wb");
  if (sink.file == nullptr) {
    std::fprintf(stderr, "cannot open %ls\n", file.c_str());
    std::exit(1);
  }
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "identity");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, VerifyPeer() ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Receive);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  const CURLcode code = curl_easy_perform(curl);
  std::fclose(sink.file);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  const double seconds = Since(start);
  if (code != CURLE_OK || sink.received != size) {
    std::fprintf(stderr, "plain transfer failed: %s, %zu bytes\n", curl_easy_strerror(code), sink.received);
    std::exit(1);
  }
  return seconds;
}

double ComponentSeconds(const std::string& url, const std::filesystem::path& file, std::size_t size) {
  auto signals = std::make_shared<InstallerKernel::ScenarioExecutorSignals>();
  signals->AttachOnProgressChanged([](const InstallerKernel::Progress&) {});
  InstallerKernel::ScenarioContext context;
  context.signals = signals;
  BenchComponent component;
  const auto start = std::chrono::steady_clock::now();
  const auto failure = component.Download(url, file, &context);
  const double seconds = Since(start);
  if (failure || std::filesystem::file_size(file) != size) {
    std::fprintf(stderr, "component download failed: %s\n", failure.value_or("wrong size").c_str());
    std::exit(1);
  }
  return seconds;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void Measure(TestServer::Session& server, const char* label, std::size_t size, int rounds) {
  const std::string path = std::string("/") + label;
  server.Script(TestServer::Answer{.path = path, .repeat = 2 * rounds, .body_size = size});
  const auto temp = std::filesystem::temp_directory_path();
  const auto component_file = temp / "component-download-bench.bin";
  const auto plain_file = temp / "component-download-bench-plain.bin";
  const double mib = static_cast<double>(size) / (1 << 20);
  std::vector<double> ratios, plain_times, component_times;
  for (int round = 1; round <= rounds; ++round) {
    const std::string url = server.HttpsUrl(path) + "?round=" + std::to_string(round);
    double plain = 0;
    double component = 0;
    if (round % 2 != 0) {
      plain = PlainSeconds(url, plain_file, size);
      component = ComponentSeconds(url, component_file, size);
    } else {
      component = ComponentSeconds(url, component_file, size);
      plain = PlainSeconds(url, plain_file, size);
    }
    ratios.push_back(plain / component);
    plain_times.push_back(plain);
    component_times.push_back(component);
    std::printf("%s round %d: plain %.1f ms, component %.1f ms, ratio %.3f\n", label, round, plain * 1000,
                component * 1000, plain / component);
  }
  std::filesystem::remove(component_file);
  std::filesystem::remove(plain_file);
  std::printf("%s (%.0f MiB, %d pairs): median plain %.1f ms (%.1f MiB/s), component %.1f ms (%.1f MiB/s); "
              "median of pair ratios plain/component %.3f\n",
              label, mib, rounds, Median(plain_times) * 1000, mib / Median(plain_times),
              Median(component_times) * 1000, mib / Median(component_times), Median(ratios));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int small_rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
  const int large_rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  TestServer::Session server;

  // What the process has done before its first download: one lookup (here of
  // another URL of the server) and one transfer of each kind, not counted.
  const auto lookup_start = std::chrono::steady_clock::now();
  CprHelper::GetProxies(cpr::Url(server.HttpsUrl("/components")));
  std::printf("first proxy lookup of the process: %.1f ms\n", Since(lookup_start) * 1000);
  Measure(server, "warm-up", 1 << 20, 1);

  Measure(server, "small", 1 << 20, small_rounds);
  Measure(server, "large", 100u << 20, large_rounds);
  return 0;
}
