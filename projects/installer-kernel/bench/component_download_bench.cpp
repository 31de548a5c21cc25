// Benchmark (run by hand, not a test): the component download of a 100 MiB
// body from the test web server over HTTPS against a plain libcurl transfer of
// the same URL with the same options (body dropped, and body written to a
// file), interleaved; prints each round, then best and median speeds with the
// ratios component / plain.
//
//   tools/test-server/start.sh build/test/bench-server
//   QUORRA_TEST_SERVER_INFO=$PWD/build/test/bench-server/info.json tools/wine-run.sh
//     build/test/projects/installer-kernel/component_download_bench.exe [rounds]
//   tools/test-server/stop.sh build/test/bench-server

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "brand/app_data.h"
#include "brand/product.h"
#include "cpr-helper/cpr_helper.h"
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

struct Sink {
  std::size_t received = 0;
  std::FILE* file = nullptr;  // null: the body is dropped
};

size_t Receive(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  sink->received += size * count;
  if (sink->file != nullptr && std::fwrite(data, size, count, sink->file) != count) {
    return 0;
  }
  return size * count;
}

// The options the component's transfer sets, on a bare handle; the body is
// dropped, or written to the file when one is given.
double PlainSeconds(const std::string& url, const std::filesystem::path* file) {
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, ("User-Agent: " + ProductIdentity()).c_str());
  headers = curl_slist_append(headers, "Expect:");
  Sink sink;
  if (file != nullptr) {
    sink.file = _wfopen(file->c_str(), L"wb");
  }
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
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Receive);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  const auto start = std::chrono::steady_clock::now();
  const CURLcode code = curl_easy_perform(curl);
  if (sink.file != nullptr) {
    std::fclose(sink.file);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK || sink.received != kBodySize) {
    std::fprintf(stderr, "plain transfer failed: %s, %zu bytes\n", curl_easy_strerror(code), sink.received);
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
  server.Script(TestServer::Answer{.path = "/big", .repeat = 3 * rounds, .body_size = kBodySize});
  const std::string url = server.HttpsUrl("/big");
  const auto file = std::filesystem::temp_directory_path() / "component-download-bench.bin";

  // The component looks the system proxies up once per download; shown
  // apart because it is a fixed cost, not a rate.
  const auto lookup_start = std::chrono::steady_clock::now();
  CprHelper::GetProxies(cpr::Url(url));
  std::printf("proxy lookup: %.3f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - lookup_start).count());

  const auto plain_file = std::filesystem::temp_directory_path() / "component-download-bench-plain.bin";
  std::vector<double> plain_times;       // body dropped
  std::vector<double> plain_file_times;  // body written with fwrite
  std::vector<double> component_times;
  for (int round = 1; round <= rounds; ++round) {
    const double plain = PlainSeconds(url, nullptr);
    const double plain_to_file = PlainSeconds(url, &plain_file);
    std::size_t emissions = 0;
    const double component = ComponentSeconds(url, file, emissions);
    plain_times.push_back(plain);
    plain_file_times.push_back(plain_to_file);
    component_times.push_back(component);
    std::printf("round %d: plain %.1f MiB/s, plain to file %.1f MiB/s, component %.1f MiB/s (%zu progress emissions)\n",
                round, 100 / plain, 100 / plain_to_file, 100 / component, emissions);
  }
  std::filesystem::remove(file);
  std::filesystem::remove(plain_file);
  auto median = [](std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
  };
  auto best = [](const std::vector<double>& times) { return *std::min_element(times.begin(), times.end()); };
  std::printf("best: plain %.1f, plain to file %.1f, component %.1f MiB/s; ratio component/plain %.3f, "
              "component/plain to file %.3f\n",
              100 / best(plain_times), 100 / best(plain_file_times), 100 / best(component_times),
              best(plain_times) / best(component_times), best(plain_file_times) / best(component_times));
  std::printf("median: plain %.1f, plain to file %.1f, component %.1f MiB/s; ratio component/plain %.3f, "
              "component/plain to file %.3f\n",
              100 / median(plain_times), 100 / median(plain_file_times), 100 / median(component_times),
              median(plain_times) / median(component_times), median(plain_file_times) / median(component_times));
  return 0;
}
