/*
 * A thin wrapper over a libzip handle, either for an archive file opened by mode or for a
 * read-only archive over caller memory. Open picks libzip flags from the mode. Close writes
 * pending changes and frees the handle only on success, and the destructor discards whatever Close
 * could not write. ListEntries returns ZipEntry snapshots filled from zip_stat_index, and reading
 * goes back through the owning archive by index. Errors go to a replaceable handler that writes to
 * stderr by default.
 */
#include "resource-helper/zip_archive.h"

#include <cstdio>
#include <new>

#include <zip.h>

namespace libzippp {
namespace {

// The format always carries one %s, which receives the libzip text.
void WriteToStandardError(const std::string& format, const std::string& error) {
  std::fprintf(stderr, format.c_str(), error.c_str());
}

std::string ErrorText(zip_error_t* error) {
  const char* text = zip_error_strerror(error);
  return text != nullptr ? text : std::string{};
}

// Builds a temporary libzip error from a zip_open code just to get its text.
std::string ErrorText(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = ErrorText(&error);
  zip_error_fini(&error);
  return text;
}

}  // namespace

ZipArchive::ZipArchive(std::string path, std::string password)
    : path_(std::move(path)), password_(std::move(password)), errorHandler_(WriteToStandardError) {}

ZipArchive::~ZipArchive() {
  if (IsOpen()) {
    Close();
  }
  if (IsOpen()) {
    // Close could not write the changes: drop them so the handle is freed.
    zip_discard(handle_);
    handle_ = nullptr;
    mode_ = NotOpen;
  }
}

void ZipArchive::ReportError(const std::string& format, const std::string& error) const {
  if (errorHandler_) {
    errorHandler_(format, error);
  }
}

std::unique_ptr<ZipArchive> ZipArchive::OpenFromMemory(const void* data, std::uint64_t size,
                                                       bool checkConsistency, const std::string& password) {
  // No path, since no file is involved. Errors before return can only reach the default handler.
  auto archive = std::make_unique<ZipArchive>(std::string{}, password);

  zip_error_t error;
  zip_error_init(&error);
  // Flag 0 tells libzip not to free `data`, so the caller's block must outlive the archive.
  zip_source_t* source = zip_source_buffer_create(data, size, 0, &error);
  if (source == nullptr) {
    archive->ReportError("can't create zip source: %s\n", ErrorText(&error));
    zip_error_fini(&error);
    return nullptr;
  }

  zip_t* handle = zip_open_from_source(source, ZIP_RDONLY | (checkConsistency ? ZIP_CHECKCONS : 0), &error);
  if (handle == nullptr) {
    archive->ReportError("can't open zip from source: %s\n", ErrorText(&error));
    zip_error_fini(&error);
    // A failed open leaves the source with the caller, so it is freed here.
    zip_source_free(source);
    return nullptr;
  }
  zip_error_fini(&error);

  // The archive keeps its own reference to the source.
  zip_source_keep(source);
  archive->source_ = source;
  archive->handle_ = handle;
  archive->mode_ = ReadOnly;
  archive->buffer_ = data;
  archive->bufferSize_ = size;
  return archive;
}

bool ZipArchive::Open(OpenMode mode, bool checkConsistency) {
  if (IsOpen()) {
    // An already open archive is not reopened. For example, after Open(ReadOnly), Open(Write)
    // answers false.
    return mode == mode_;
  }
  if (mode == NotOpen) {
    return false;
  }

  int flags = 0;
  switch (mode) {
    case Write:
      // Write creates the file if missing and otherwise edits it, while New truncates any existing
      // file.
      flags = ZIP_CREATE;
      break;
    case New:
      flags = ZIP_CREATE | ZIP_TRUNCATE;
      break;
    default:
      flags = ZIP_RDONLY;
      break;
  }
  if (checkConsistency) {
    flags |= ZIP_CHECKCONS;
  }

  int code = 0;
  zip_t* handle = zip_open(path_.c_str(), flags, &code);
  if (handle == nullptr) {
    ReportError("unable to open archive: %s\n", ErrorText(code));
    return false;
  }
  handle_ = handle;
  mode_ = mode;
  return true;
}

int ZipArchive::Close() {
  if (!IsOpen()) {
    return 0;
  }
  // On failure libzip keeps the handle, so the archive stays open with its changes pending.
  if (zip_close(handle_) != 0) {
    zip_error_t* error = zip_get_error(handle_);
    ReportError("unable to close archive: %s\n", ErrorText(error));
    const int code = zip_error_code_zip(error);
    // libzip codes are positive and are negated, so code 5 gives -5. A code of 0 still gives -1,
    // so a failure never reads as success.
    return code > 0 ? -code : -1;
  }
  handle_ = nullptr;
  // Archives over memory are only ever opened read only, so nothing has to
  // be read back into the caller's block.
  if (source_ != nullptr) {
    zip_source_free(source_);
    source_ = nullptr;
  }
  mode_ = NotOpen;
  return 0;
}

std::vector<ZipEntry> ZipArchive::ListEntries(State state) const {
  std::vector<ZipEntry> entries;
  if (!IsOpen()) {
    return entries;
  }
  // Original lists the entries as they were when opened, ignoring pending additions.
  const zip_flags_t flags = state == Original ? ZIP_FL_UNCHANGED : 0;
  const zip_int64_t count = zip_get_num_entries(handle_, flags);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(handle_, static_cast<zip_uint64_t>(i), flags, &stat) != 0) {
      // Entries whose stat fails are skipped, so the returned list can have index gaps.
      continue;
    }
    ZipEntry entry;
    entry.archive_ = this;
    entry.name_ = stat.name != nullptr ? stat.name : "";
    entry.index_ = stat.index;
    entry.time_ = stat.mtime;
    entry.compressionMethod_ = stat.comp_method;
    entry.encryptionMethod_ = stat.encryption_method;
    entry.size_ = stat.size;
    entry.compressedSize_ = stat.comp_size;
    entry.crc_ = stat.crc;
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::optional<std::string> ZipArchive::ReadEntry(const ZipEntry& entry, State state, std::uint64_t size) const {
  // An entry taken from another archive is refused, since its index means nothing here.
  if (!IsOpen() || entry.archive_ != this) {
    return std::nullopt;
  }
  const zip_flags_t flags = state == Original ? ZIP_FL_UNCHANGED : 0;
  zip_file_t* file = zip_fopen_index(handle_, entry.index_, flags);
  if (file == nullptr) {
    return std::nullopt;
  }

  std::uint64_t toRead = entry.size_;
  // A size of 0 means the whole entry. With a 100-byte entry, size 10 reads 10 bytes and size 200
  // reads 100.
  if (size > 0 && size < toRead) {
    toRead = size;
  }

  std::string bytes;
  try {
    // A huge declared size can make the resize throw, and that becomes an empty answer.
    bytes.resize(static_cast<std::size_t>(toRead));
  } catch (const std::bad_alloc&) {
    zip_fclose(file);
    return std::nullopt;
  } catch (const std::length_error&) {
    zip_fclose(file);
    return std::nullopt;
  }

  const zip_int64_t read = toRead > 0 ? zip_fread(file, bytes.data(), toRead) : 0;
  zip_fclose(file);
  // A short read counts as failure, so partial content is never returned.
  if (read < 0 || static_cast<std::uint64_t>(read) != toRead) {
    return std::nullopt;
  }
  return bytes;
}

std::optional<std::string> ZipEntry::ReadBytes(ZipArchive::State state, std::uint64_t size) const {
  if (archive_ == nullptr) {
    return std::nullopt;
  }
  return archive_->ReadEntry(*this, state, size);
}

bool ZipArchive::AddDirectories(const std::string& entryName) {
  if (!IsOpen() || mode_ == ReadOnly) {
    return false;
  }
  // Each slash ends one prefix. "a/b/c.txt" yields "a/" and then "a/b/".
  for (std::size_t slash = entryName.find('/'); slash != std::string::npos;
       slash = entryName.find('/', slash + 1)) {
    const std::string directory = entryName.substr(0, slash + 1);
    // Existing directories are skipped, so repeated calls do not fail.
    if (zip_name_locate(handle_, directory.c_str(), 0) >= 0) {
      continue;
    }
    if (zip_dir_add(handle_, directory.c_str(), ZIP_FL_ENC_UTF_8) < 0) {
      return false;
    }
  }
  return true;
}

bool ZipArchive::AddFile(const std::string& entryName, const std::string& filePath) {
  // A name ending in "/" is a directory and is refused as a file.
  if (!IsOpen() || mode_ == ReadOnly || entryName.empty() || entryName.back() == '/') {
    return false;
  }
  if (entryName.find('/') != std::string::npos && !AddDirectories(entryName)) {
    return false;
  }

  // libzip reads the file when the archive is written, so the file must still exist at Close.
  zip_source_t* source = zip_source_file(handle_, filePath.c_str(), 0, -1);
  if (source == nullptr) {
    return false;
  }
  // Overwrite replaces a same-named entry. On failure the source was not taken, so it is freed
  // here.
  const zip_int64_t index = zip_file_add(handle_, entryName.c_str(), source, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(source);
    return false;
  }
  // Stamps the entry with the current time. A failure here is ignored.
  zip_file_set_mtime(handle_, static_cast<zip_uint64_t>(index), std::time(nullptr), 0);
  return true;
}

}  // namespace libzippp
