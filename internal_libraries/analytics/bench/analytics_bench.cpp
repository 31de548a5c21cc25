// Hand-run benchmark of the analytics kernel against the test web server:
//   tools/test-server/start.sh build/<tree>/test-server
//   tools/wine-run.sh build/<tree>/internal_libraries/analytics/analytics_bench.exe
//   tools/test-server/stop.sh build/<tree>/test-server
// 1. Track latency over 10,000 calls while the server accepts uploads and
//    never answers (the queue fills, then every event goes to disk), the time
//    the kernel then takes to end and how many events are on disk after it.
//    Then the end alone with 25 and with 500 events queued.
// 2. Events per second from Track to the server's record, beside two plain
//    libcurl loops that POST the same batches to the same server: one with a
//    new connection per request, one that keeps its connection. The kernel
//    should reach at least half of the keep-alive figure.

// libcurl's headers bring winsock2.h, which must come before windows.h.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "analytics/kernel.h"
#include "cpr/cpr.h"
#include "test_server/test_server.h"

using namespace std::chrono;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

Analytics::KernelParams Params(const fs::path& root, const std::string& url) {
  Analytics::KernelParams params;
  params.web_service_url = url;
  params.auth = "Basic YmVuY2g=";
  params.common_event_params = {{"EventInfo", {{"EventVersion", 1}, {"ProductId", "qv"}}},
                                {"Data", {{"Platform", "prod"}, {"OsVersion", "Windows 10"}}}};
  params.max_queue_size = 128;
  params.unsent_events_dir_path = root / "statistics" / "unsent-events";
  params.verify_peer = false;
  params.user_agent = "Pellworth-Quorra-bench";
  params.event_hash_salt = "7c3e9a41-52d8-4f6b-9e07-b1d4c8a2f5e3";
  params.unsent_event_file_size_limit = 1048576;
  params.filesystem_processing_interval = 5;
  params.memory_processing_interval = 15;
  params.batch_size = 10;
  params.max_event_age = 604800;
  return params;
}

json MakeEvent(int i) {
  return {{"EventInfo", {{"Type", "ProgressInstall"}}},
          {"Data", {{"StepName", "Download"}, {"Status", "Start"}, {"n", i}}}};
}

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

// Events per second of a bare libcurl loop posting `batches` batches of ten.
double PlainLoop(const std::string& url, const std::string& body, int batches, bool keep_alive) {
  curl_slist* header = curl_slist_append(nullptr, "Content-Type: application/json");
  header = curl_slist_append(header, "Expect:");
  CURL* kept = keep_alive ? curl_easy_init() : nullptr;
  const auto start = steady_clock::now();
  for (int i = 0; i < batches; ++i) {
    CURL* curl = keep_alive ? kept : curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Discard);
    if (curl_easy_perform(curl) != CURLE_OK) {
      std::printf("plain loop: request failed\n");
    }
    if (!keep_alive) {
      curl_easy_cleanup(curl);
    }
  }
  const double taken = duration<double>(steady_clock::now() - start).count();
  if (kept != nullptr) {
    curl_easy_cleanup(kept);
  }
  curl_slist_free_all(header);
  return batches * 10 / taken;
}

double Percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * (values.size() - 1))];
}

// Events kept on disk: the names of stored files and of spill records (a
// split cut short by the end leaves both; the next split writes the same
// names again, so each event counts once).
std::size_t EventsOnDisk(const Analytics::KernelParams& params) {
  std::set<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(params.unsent_events_dir_path, ec), end; !ec && it != end; it.increment(ec)) {
    names.insert(it->path().filename().string());
  }
  for (fs::directory_iterator it(params.unsent_events_dir_path.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().extension() == ".spill") {
      std::ifstream file(it->path());
      for (std::string line; std::getline(file, line);) {
        names.insert(json::parse(line)["name"].get<std::string>());
      }
    }
  }
  return names.size();
}

void PrintStats(const char* label, const std::vector<double>& values) {
  std::printf("  %s: median %.1f  p99 %.1f  max %.1f\n", label, Percentile(values, 0.5), Percentile(values, 0.99),
              Percentile(values, 1.0));
}

}  // namespace

int main() {
  const fs::path root = fs::temp_directory_path() / ("analytics-bench-" + boost::uuids::to_string(boost::uuids::random_generator()()));
  {
    TestServer::Session server;
    TestServer::Answer stall;
    stall.delay = 600;
    server.SetDefault(stall);
    const auto product_limits = cpr::GetDefaultLimits();
    auto limits = product_limits;
    limits.low_speed_time = seconds(3);
    cpr::SetDefaultLimits(limits);

    const int calls = 10000;
    std::vector<double> queued;
    std::vector<double> to_disk;
    const auto stall_params = Params(root / "stall", server.HttpUrl("/e"));
    {
      auto kernel = std::make_unique<Analytics::Kernel>(stall_params);
      for (int i = 0; i < calls; ++i) {
        const auto start = steady_clock::now();
        kernel->Track(MakeEvent(i));
        const double us = duration<double, std::micro>(steady_clock::now() - start).count();
        (i < static_cast<int>(stall_params.max_queue_size) ? queued : to_disk).push_back(us);
      }
      std::printf("Track while the server stalls, %d calls (microseconds):\n", calls);
      PrintStats("queued (first 128)", queued);
      PrintStats("queue full, to disk", to_disk);
      std::vector<double> all = queued;
      all.insert(all.end(), to_disk.begin(), to_disk.end());
      PrintStats("all calls", all);
      // Where the slowest calls fall: one early call that logs the full
      // queue, or calls spread over the run (a wait on another thread).
      std::vector<int> order(all.size());
      for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = static_cast<int>(i);
      }
      std::partial_sort(order.begin(), order.begin() + 5, order.end(),
                        [&](int a, int b) { return all[a] > all[b]; });
      std::printf("  slowest calls (call number: microseconds):");
      for (int k = 0; k < 5; ++k) {
        std::printf(" %d: %.0f%s", order[k], all[order[k]], k < 4 ? "," : "\n");
      }
      const auto start = steady_clock::now();
      kernel.reset();
      std::printf("  end of the kernel: %.2f s; events on disk: %zu of %d\n",
                  duration<double>(steady_clock::now() - start).count(), EventsOnDisk(stall_params), calls);
    }
    // The end under the product's limits.
    cpr::SetDefaultLimits(product_limits);
    for (const int count : {25, 500}) {
      auto params = Params(root / ("exit-" + std::to_string(count)), server.HttpUrl("/e"));
      params.max_queue_size = 1000;
      auto kernel = std::make_unique<Analytics::Kernel>(params);
      for (int i = 0; i < count; ++i) {
        kernel->Track(MakeEvent(i));
      }
      // The first batch is on its way to the stalled server.
      std::this_thread::sleep_for(milliseconds(500));
      const auto start = steady_clock::now();
      kernel.reset();
      std::printf("end with %d events queued, server stalled: %.2f s; events on disk: %zu\n", count,
                  duration<double>(steady_clock::now() - start).count(), EventsOnDisk(params));
    }
  }
  double kernel_rate = 0;
  const int count = 5000;
  {
    TestServer::Session server;
    const auto start = steady_clock::now();
    {
      // A queue that holds them all: this measures the upload path, not the
      // overflow to disk (which the filesystem scan only picks up minutes later).
      auto params = Params(root / "flow", server.HttpUrl("/e"));
      params.max_queue_size = count;
      Analytics::Kernel kernel(params);
      for (int i = 0; i < count; ++i) {
        kernel.Track(MakeEvent(i));
      }
      // Full batches leave at once; wait until the server holds them all.
      while (server.RequestCount() < static_cast<std::size_t>(count / 10)) {
        std::this_thread::sleep_for(milliseconds(20));
      }
    }
    const double seconds_taken = duration<double>(steady_clock::now() - start).count();
    kernel_rate = count / seconds_taken;
    std::size_t received = 0;
    std::set<std::string> connections;
    for (const auto& request : server.Requests()) {
      received += json::parse(request.body).size();
      connections.insert(request.peer);
    }
    std::printf("kernel: %zu events received over %zu connection(s)\n", received, connections.size());
    std::printf("kernel: %d events in %.2f s = %.0f events/s (batches of 10, HTTP)\n", count, seconds_taken,
                kernel_rate);
  }
  {
    // The body the kernel sends for a batch of ten.
    json batch = json::array();
    for (int i = 0; i < 10; ++i) {
      json event = Params(root, "").common_event_params;
      event.merge_patch(MakeEvent(i));
      batch.push_back(event);
    }
    const std::string body = batch.dump();
    TestServer::Session server;
    const double fresh = PlainLoop(server.HttpUrl("/fresh"), body, count / 10, false);
    const double kept = PlainLoop(server.HttpUrl("/kept"), body, count / 10, true);
    std::printf("plain libcurl, new connection per request: %.0f events/s\n", fresh);
    std::printf("plain libcurl, one kept connection: %.0f events/s\n", kept);
    std::printf("kernel / new connection = %.2f, kernel / kept connection = %.2f\n", kernel_rate / fresh,
                kernel_rate / kept);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
