#pragma once
// A port on 127.0.0.1 that accepts every connection and then never says a
// word nor closes it while the object lives: a host that hangs. Neither a TLS
// handshake nor a request gets an answer. Header-only; link ws2_32.

#include <atomic>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <winsock2.h>

namespace TestServer {

class SilentListener {
 public:
  SilentListener() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof(address);
    if (listener_ == INVALID_SOCKET || bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(listener_, SOMAXCONN) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      const int error = WSAGetLastError();
      closesocket(listener_);
      throw std::runtime_error("silent listener: cannot listen. error=" + std::to_string(error));
    }
    port_ = ntohs(address.sin_port);
    // Polled rather than blocked in accept, so that the destructor can end it.
    thread_ = std::thread([this] {
      while (!stop_) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(listener_, &readable);
        timeval wait{0, 100000};
        if (select(0, &readable, nullptr, nullptr, &wait) == 1) {
          const SOCKET connection = accept(listener_, nullptr, nullptr);
          if (connection != INVALID_SOCKET) {
            connections_.push_back(connection);
            ++accepted_;
          }
        }
      }
    });
  }
  ~SilentListener() {
    stop_ = true;
    thread_.join();
    closesocket(listener_);
    for (SOCKET connection : connections_) {
      closesocket(connection);
    }
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::string Url(std::string_view scheme, std::string_view path) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int Accepted() const { return accepted_; }

 private:
  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<SOCKET> connections_;  // the accepting thread's, then the destructor's
  std::thread thread_;
};

}  // namespace TestServer
