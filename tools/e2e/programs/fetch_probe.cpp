// Fetches one URL through the product's HTTP client and prints what came
// back: the end-to-end harness uses it to show that, inside a run's private
// network, the product's host names reach the services double over HTTPS.
//   e2e_fetch_probe URL [POST-BODY]
#include <chrono>
#include <cstdio>
#include <string>

#include "cpr/cpr.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: e2e_fetch_probe URL [POST-BODY]\n");
    return 2;
  }
  const cpr::Url url{argv[1]};
  const cpr::Timeout timeout{std::chrono::milliseconds(20000)};
  const cpr::Response response =
      argc > 2 ? cpr::Post(url, timeout, cpr::Header{{"Content-Type", "application/json"}}, cpr::Body{argv[2]})
               : cpr::Get(url, timeout);
  std::printf("status=%ld bytes=%zu error=%s\n%s\n", response.status_code, response.text.size(),
              response.error.message.c_str(), response.text.substr(0, 400).c_str());
  return response.status_code == 200 ? 0 : 1;
}
