// Benchmark (run by hand, not a test): the component download of a 100 MiB
// body from the test web server over HTTPS against a plain libcurl transfer of
// the same URL with the same options, interleaved, best of each printed with
// the ratio of their speeds (component / plain).
//
//   tools/test-server/start.sh /tmp/bench-server
//   QUORRA_TEST_SERVER_INFO=/tmp/bench-server/info.json tools/wine-run.sh
//     build/test/projects/installer-kernel/component_download_bench.exe [rounds]
//   tools/test-server/stop.sh /tmp/bench-server

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "brand/app_data.h"
#include "brand/product.h"
#include "installer-kernel/component.h"
#include "installer-kernel/scenario_executor_signals.h"
#include "test_server/test_server.h"

namespace {

constexpr std::size_t kBodySize = 100u << 20;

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

size_t Discard(char*, size_t size, size_t count, void* received) {
  *static_cast<std::size_t*>(received) += size * count;
  return size * count;
}

// The options the component's transfer sets, on a bare handle; the body is
// counted and dropped.
double PlainSeconds(const std::string& url) {
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, ("User-Agent: " + ProductIdentity()).c_str());
  headers = curl_slist_append(headers, "Expect:");
  std::size_t received = 0;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, VerifyPeer() ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Discard);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
  const auto start = std::chrono::steady_clock::now();
  const CURLcode code = curl_easy_perform(curl);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK || received != kBodySize) {
    std::fprintf(stderr, "plain transfer failed: %s, %zu bytes\n", curl_easy_strerror(code), received);
    std::exit(1);
  }
  return seconds;
}

double ComponentSeconds(const std::string& url, const std::filesystem::path& file, std::size_t& emissions) {
  auto signals = std::make_shared<InstallerKernel::ScenarioExecutorSignals>();
  signals->AttachOnProgressChanged([&](const InstallerKernel::Progress&) { ++emissions; });
  InstallerKernel::ScenarioContext context;
  context.signals = signals;
  BenchComponent component;
  const auto start = std::chrono::steady_clock::now();
  const auto failure = component.Download(url, file, &context);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failure || std::filesystem::file_size(file) != kBodySize) {
    std::fprintf(stderr, "component download failed: %s\n", failure.value_or("wrong size").c_str());
    std::exit(1);
  }
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  TestServer::Session server;
  server.Script(TestServer::Answer{.path = "/big", .repeat = 2 * rounds, .body_size = kBodySize});
  const std::string url = server.HttpsUrl("/big");
  const auto file = std::filesystem::temp_directory_path() / "component-download-bench.bin";

  double best_plain = 1e9;
  double best_component = 1e9;
  for (int round = 1; round <= rounds; ++round) {
    const double plain = PlainSeconds(url);
    std::size_t emissions = 0;
    const double component = ComponentSeconds(url, file, emissions);
    best_plain = std::min(best_plain, plain);
    best_component = std::min(best_component, component);
    std::printf("round %d: plain %.3f s (%.1f MiB/s), component %.3f s (%.1f MiB/s), %zu progress emissions\n",
                round, plain, 100 / plain, component, 100 / component, emissions);
  }
  std::filesystem::remove(file);
  std::printf("best: plain %.1f MiB/s, component %.1f MiB/s, ratio component/plain %.3f\n", 100 / best_plain,
              100 / best_component, best_plain / best_component);
  return 0;
}
