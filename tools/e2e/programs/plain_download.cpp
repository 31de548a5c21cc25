// The install benchmark's reference download (tools/e2e/bench.py): one URL
// into one file with libcurl alone, on the options the installer's download
// sets (no proxy lookup, no progress, no retries).
//   e2e_plain_download URL FILE
#include <cstdio>
#include <cwchar>
#include <string>

#include <curl/curl.h>

namespace {

// Hands libcurl a byte count: fwrite counts whole items, so multiplying by size turns them into
// bytes. A short write returns fewer bytes than curl delivered, and curl then ends the transfer
// with a write error.
size_t Write(char* data, size_t size, size_t count, void* file) {
  return std::fwrite(data, size, count, static_cast<std::FILE*>(file)) * size;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: e2e_plain_download URL FILE\n");
    return 2;
  }
  // Each wide character is narrowed by a plain cast, so anything above 0x7F is refused first
  // rather than mangled.
  std::string url;
  for (const wchar_t* c = argv[1]; *c != L'\0'; ++c) {
    if (*c > 0x7F) {
      std::fprintf(stderr, "the URL must be ASCII\n");
      return 2;
    }
    url += static_cast<char>(*c);
  }
  // The file is opened before curl is set up, so a bad path fails with exit code 1 before any
  // network traffic.
  std::FILE* file = _wfopen(argv[2], L"wb");
  if (file == nullptr) {
    std::fprintf(stderr, "cannot open %ls\n", argv[2]);
    return 1;
  }
  curl_global_init(CURL_GLOBAL_ALL);
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  // An empty proxy string makes libcurl use no proxy at all, not even one named by the proxy
  // environment variables.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  // Together with the next option, the transfer is aborted if it moves less than 1 byte per second
  // for 60 seconds.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
  // An HTTP status of 400 or more becomes a curl error, so an error page is never taken as a
  // finished download.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, file);
  const CURLcode code = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  // A failed close can mean buffered bytes never reached the disk, so it counts as a failed
  // download too.
  const bool closed = std::fclose(file) == 0;
  if (code != CURLE_OK || !closed) {
    std::fprintf(stderr, "download failed: %s\n", code != CURLE_OK ? curl_easy_strerror(code) : "close failed");
    return 1;
  }
  return 0;
}
