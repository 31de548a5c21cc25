#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace Analytics {

struct KernelParams {
  std::string web_service_url;             // target of every tracked event
  std::string auth;                        // "Authorization" header of every upload
  nlohmann::json common_event_params;      // base document every event is merged into
  std::uint32_t max_queue_size = 0;        // most events held in memory
  bool save_sent_events = false;           // keep a copy of uploaded events
  std::filesystem::path sent_events_dir_path;
  std::filesystem::path unsent_events_dir_path;
  bool verify_peer = true;                 // TLS peer verification of the upload
  std::string user_agent;
  std::string event_hash_salt;             // appended to the data before hashing
  std::uint32_t unsent_event_file_size_limit = 0;  // bytes
  std::int32_t filesystem_processing_interval = 0;  // minutes between scans
  std::int32_t memory_processing_interval = 0;      // minutes before a partial batch leaves
  std::uint32_t batch_size = 0;
  std::int64_t max_event_age = 0;  // seconds
};

}  // namespace Analytics
