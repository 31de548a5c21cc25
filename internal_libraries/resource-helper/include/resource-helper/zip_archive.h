#pragma once
// A small zip archive class over libzip: the program reads zip archives kept
// in its resources and writes the bug report's attachment archive.

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct zip;
struct zip_source;

namespace libzippp {

class ZipEntry;

class ZipArchive {
 public:
  enum OpenMode { NotOpen = 0, ReadOnly = 1, Write = 2, New = 3 };
  enum State { Original = 0, Current = 1 };

  // Receives a printf-style message format with one %s and libzip's error text.
  using ErrorHandler = std::function<void(const std::string& format, const std::string& error)>;

  explicit ZipArchive(std::string path, std::string password = {});
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;
  virtual ~ZipArchive();

  // A read-only archive over a memory block that must outlive it; nothing on
  // failure (reported through the default error handler).
  static std::unique_ptr<ZipArchive> OpenFromMemory(const void* data, std::uint64_t size,
                                                    bool checkConsistency = false,
                                                    const std::string& password = {});

  // Opens the archive file. When already open, answers whether the open mode
  // is the one asked for and changes nothing.
  bool Open(OpenMode mode = ReadOnly, bool checkConsistency = false);
  // Writes pending changes and closes: 0 on success, a negative libzip error
  // code on failure (the archive then stays open).
  int Close();

  bool IsOpen() const { return handle_ != nullptr; }
  OpenMode GetMode() const { return mode_; }
  const std::string& GetPath() const { return path_; }

  std::vector<ZipEntry> ListEntries(State state = Current) const;
  std::optional<std::string> ReadEntry(const ZipEntry& entry, State state = Current,
                                       std::uint64_t size = 0) const;

  // Adds every missing directory entry on the way to `entryName` (each prefix
  // ending in "/").
  bool AddDirectories(const std::string& entryName);
  // Adds a file from disk under the entry name, replacing an entry of that name.
  bool AddFile(const std::string& entryName, const std::string& filePath);

  void SetErrorHandler(ErrorHandler handler) { errorHandler_ = std::move(handler); }

 private:
  void ReportError(const std::string& format, const std::string& error) const;

  std::string path_;
  std::string password_;
  zip* handle_ = nullptr;
  zip_source* source_ = nullptr;
  OpenMode mode_ = NotOpen;
  const void* buffer_ = nullptr;
  std::uint64_t bufferSize_ = 0;
  ErrorHandler errorHandler_;
};

// One entry as libzip describes it. A value: it stays usable only while its
// archive is open.
class ZipEntry {
 public:
  ZipEntry() = default;
  virtual ~ZipEntry() = default;

  const std::string& GetName() const { return name_; }
  std::uint64_t GetIndex() const { return index_; }
  std::time_t GetDate() const { return time_; }
  std::uint16_t GetCompressionMethod() const { return compressionMethod_; }
  std::uint16_t GetEncryptionMethod() const { return encryptionMethod_; }
  std::uint64_t GetSize() const { return size_; }
  std::uint64_t GetCompressedSize() const { return compressedSize_; }
  std::uint32_t GetCrc() const { return crc_; }
  bool IsDirectory() const { return !name_.empty() && name_.back() == '/'; }
  bool IsFile() const { return !IsDirectory(); }
  const ZipArchive* GetArchive() const { return archive_; }

  // The entry's content (at most `size` bytes when size is given and
  // smaller); nothing when the archive is closed or the read fails.
  std::optional<std::string> ReadBytes(ZipArchive::State state = ZipArchive::Current, std::uint64_t size = 0) const;

 private:
  friend class ZipArchive;
  const ZipArchive* archive_ = nullptr;
  std::string name_;
  std::uint64_t index_ = 0;
  std::time_t time_ = 0;
  std::uint16_t compressionMethod_ = 0;
  std::uint16_t encryptionMethod_ = 0;
  std::uint64_t size_ = 0;
  std::uint64_t compressedSize_ = 0;
  std::uint32_t crc_ = 0;
};

}  // namespace libzippp
