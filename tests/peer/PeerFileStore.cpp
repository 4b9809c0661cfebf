/*
 * Holds the peer's backed-up files, from the bytes of an upload to the pieces of a download.
 * NewUpload registers a transfer, Receive gathers its bytes in memory and moves them to a file
 * once they outgrow it, and AddVersion makes the result the newest version of its path. A delta is
 * patched onto the version that was newest before it. NewDownload then picks a version and
 * ReadDownload cuts pieces from memory or from an open file. Some inflating and compressing is
 * left to m_forms, so Settle must run before a version's rebuilt flag or data file is relied on.
 */
#include "PeerFileStore.h"

#include <fcntl.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>

#include "PeerFileStreams.h"
#include "PeerMessages.h"
#include "platform/File.h"

namespace qb::peer {

// Continues from crc, so a checksum can be built piece by piece: start with 0 and pass each result
// to the next call.
uint32_t PeerCrc32(uint32_t crc, const std::string& data) {
  return static_cast<uint32_t>(
      ::crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

PeerFileStore::PeerFileStore(const std::string& parent) : m_folder(parent) {}

std::string PeerFileStore::NewFile(std::shared_ptr<qb::platform::FileHandle>* open) {
  const std::string path = m_folder.File(std::to_string(m_nextFile++));
  // O_EXCL makes the open fail rather than reuse a file of that name. The path is returned even
  // then, so a caller that writes must check the handle.
  qb::platform::FileHandle file = qb::platform::OpenFile(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (open) *open = std::make_shared<qb::platform::FileHandle>(std::move(file));
  return path;
}

std::vector<std::string> PeerFileStore::TakeStoredPaths() {
  std::vector<std::string> paths;
  paths.swap(m_storedPaths);
  return paths;
}

// Loads what is already there and makes nothing: data stays as it was while dataFile is empty.
// MakeDataFile has to come first for a version whose inflating was put off.
void PeerFileStore::ReadBytes(PeerStoredVersion& version) {
  if (version.held) {
    version.stored = version.held.View();
  } else if (!version.storedFile.empty()) {
    qb::platform::ReadFileToString(version.storedFile, version.stored);
  }
  if (version.rebuilt && !version.dataFile.empty()) qb::platform::ReadFileToString(version.dataFile, version.data);
}

std::vector<std::string> PeerFileStore::Paths() const {
  std::vector<std::string> paths;
  for (const auto& [path, versions] : m_files) {
    if (!versions.empty()) paths.push_back(path);
  }
  return paths;
}

const std::vector<PeerStoredVersion>& PeerFileStore::Versions(const std::string& path) const {
  // Static, so the reference returned for an unknown path stays valid after the call.
  static const std::vector<PeerStoredVersion> kNone;
  auto it = m_files.find(path);
  return it == m_files.end() ? kNone : it->second;
}

void PeerFileStore::AddVersion(PeerUpload& upload) {
  PeerStoredVersion version = upload.description;
  version.storedSize = upload.received;
  version.crc = upload.runningCrc;
  upload.appender.reset();
  std::vector<PeerStoredVersion>& versions = m_files[upload.path];
  // Repeats in a row are folded: uploads of a, a, b, a are reported as a, b, a.
  if (m_storedPaths.empty() || m_storedPaths.back() != upload.path) m_storedPaths.push_back(upload.path);
  if (m_keepData) {
    // Bytes that were all held stay in memory; more than that arrived into the file.
    if (upload.file.empty() && upload.held.size() == static_cast<size_t>(upload.received)) {
      version.held = Hold(upload.held);
      std::string().swap(upload.held);
    }
    version.storedFile = std::move(upload.file);
    // RemoveUpload deletes the file this names, and a moved-from string may still hold its text.
    // Without the clear, the stored version could lose its file.
    upload.file.clear();
    version.rebuilt = !upload.writeFailed;
    // A delta is patched from a file, and served in the form made of what it rebuilds.
    if (version.rebuilt && !version.isFull) version.rebuilt = MakeStoredFile(version);
    if (!version.isFull) version.held = {};
    std::string plain = version.storedFile;
    if (version.rebuilt && version.compression && version.isFull && version.held) {
      // Checked now; inflated into a file once its bytes are needed.
      version.rebuilt = IsZlibStream(version.held.View());
      plain.clear();
    } else if (version.rebuilt && version.compression && version.isFull) {
      // Whole and compressed, but too large to have been held: m_forms inflates it into plain, and
      // Settle later collects the outcome.
      plain = NewFile();
      version.inflating = m_forms.Make(version.storedFile, plain, PeerServedForms::Step::kInflate);
    } else if (version.rebuilt && version.compression) {
      // A delta is inflated at once, because the patch below reads it in this same call.
      plain = NewFile();
      version.rebuilt = InflateFile(version.storedFile, plain);
    }
    if (version.rebuilt && !version.isFull) {
      // The base is the version still at the front, as the new one is inserted only at the end.
      // Its data file may not exist yet, so it is made here; without a usable base the delta is
      // stored but not rebuilt.
      if (!versions.empty()) MakeDataFile(versions.front());
      const std::string out = NewFile();
      version.rebuilt = !versions.empty() && versions.front().rebuilt &&
                        PatchFile(versions.front().dataFile, plain, out);
      // The two differ only when the delta was inflated into a file of its own, which has no use
      // after the patch.
      if (plain != version.storedFile) qb::platform::RemoveFile(plain);
      if (version.rebuilt) {
        version.dataFile = out;
        version.served = m_forms.Make(out, version.compression ? NewFile() : std::string(),
                                      version.compression != 0 ? PeerServedForms::Step::kDeflate
                                                               : PeerServedForms::Step::kCrc);
      } else {
        qb::platform::RemoveFile(out);
      }
    } else if (version.rebuilt) {
      version.dataFile = plain;
    }
  }
  // Newest first: the next delta's base, the default download and the listing all take the front.
  versions.insert(versions.begin(), std::move(version));
  m_deleted.erase(upload.path);
}

// Waits for the inflating that AddVersion handed to m_forms. A failure takes back the rebuilt flag
// and the data file that were set in advance. The handle is then dropped, so later calls return at
// once.
void PeerFileStore::Settle(PeerStoredVersion& version) {
  if (!version.inflating) return;
  std::string file;
  uint32_t crc = 0;
  if (!m_forms.Wait(version.inflating, file, crc)) {
    version.rebuilt = false;
    qb::platform::RemoveFile(version.dataFile);
    version.dataFile.clear();
  }
  version.inflating.reset();
}

PeerHeldBytes PeerFileStore::Hold(const std::string& bytes) {
  // Uploads share a block until one does not fit in the room left; then a new block starts, of
  // kHugePage bytes or more if the upload is larger.
  if (!m_block || m_block->memory.Size() - m_block->used < bytes.size()) {
    auto block = std::make_shared<PeerHeldBlock>();
    block->memory = qb::platform::AnonymousMemory(std::max(qb::platform::AnonymousMemory::kHugePage, bytes.size()));
    if (!block->memory.Data()) throw std::bad_alloc();
    m_block = std::move(block);
  }
  // The offset is taken before used grows: with 100 bytes used, the next 50 get offset 100 and
  // used becomes 150.
  PeerHeldBytes held{m_block, m_block->used, bytes.size()};
  std::memcpy(m_block->memory.Data() + m_block->used, bytes.data(), bytes.size());
  m_block->used += bytes.size();
  return held;
}

bool PeerFileStore::MakeStoredFile(PeerStoredVersion& version) {
  if (!version.storedFile.empty()) return true;
  if (!version.held) return false;
  std::shared_ptr<qb::platform::FileHandle> file;
  const std::string path = NewFile(&file);
  const std::string_view bytes = version.held.View();
  if (!file->IsOpen() || !qb::platform::WriteAll(file->Get(), bytes.data(), bytes.size())) {
    qb::platform::RemoveFile(path);
    return false;
  }
  // Set only after the whole write succeeded, so after a failure the path stays empty and a later
  // call tries again. The held bytes are kept and still serve downloads.
  version.storedFile = path;
  return true;
}

void PeerFileStore::MakeDataFile(PeerStoredVersion& version) {
  // Must come first, since a failed inflate clears both fields tested next.
  Settle(version);
  if (!version.rebuilt || !version.dataFile.empty()) return;
  if (!MakeStoredFile(version)) {
    version.rebuilt = false;
    return;
  }
  // A whole plain version is its own file.
  if (!version.compression) {
    // Both fields now name one file, so removing it through one of them takes it from the other
    // too.
    version.dataFile = version.storedFile;
    return;
  }
  version.dataFile = NewFile();
  if (!InflateFile(version.storedFile, version.dataFile)) {
    version.rebuilt = false;
    version.dataFile.clear();
  }
}

void PeerFileStore::MakeDataFiles(const std::string& path) {
  auto it = m_files.find(path);
  if (it == m_files.end()) return;
  for (PeerStoredVersion& version : it->second) MakeDataFile(version);
}

void PeerFileStore::MarkDeleted(const std::string& path, bool byRules) {
  // The versions stay and can still be downloaded; only the flags change, 1 for a plain deletion
  // and 3 for one by rules. A path without versions is ignored, and the next AddVersion clears the
  // mark.
  if (!Versions(path).empty()) m_deleted[path] = byRules ? 3 : 1;
}

int32_t PeerFileStore::DeletedFlags(const std::string& path) const {
  auto it = m_deleted.find(path);
  return it == m_deleted.end() ? 0 : it->second;
}

PeerUpload* PeerFileStore::FindUpload(const std::string& id) {
  auto it = m_uploads.find(id);
  return it == m_uploads.end() ? nullptr : &it->second;
}

PeerUpload& PeerFileStore::NewUpload(const std::string& path, int32_t type) {
  // Downloads draw from the same counter, so an upload and a download do not share an id: after
  // XFER-7 for an upload, a download gets XFER-8.
  const int n = m_nextId++;
  PeerUpload upload;
  upload.id = "XFER-" + std::to_string(n);
  upload.cookie = "COOKIE-" + std::to_string(n);
  upload.path = path;
  upload.type = type;
  return m_uploads[upload.id] = std::move(upload);
}

void PeerFileStore::Receive(PeerUpload& upload, const std::string& bytes) {
  // Equal sizes mean that everything so far is in memory, so this must be tested before received
  // grows. With a limit of 100, pieces of 60 and 30 are held; a piece of 20 would make 110, so all
  // 110 bytes go to the file. From then on held is empty and the test fails.
  const bool holding = upload.held.size() == static_cast<size_t>(upload.received);
  upload.received += static_cast<int64_t>(bytes.size());
  upload.runningCrc = PeerCrc32(upload.runningCrc, bytes);
  if (holding && upload.held.size() + bytes.size() <= kHeldBytes) {
    upload.held += bytes;
    return;
  }
  std::string earlier;
  if (holding) earlier.swap(upload.held);
  // Size and checksum are already updated, so they stay right even when the bytes are not kept. A
  // failed write is final, and AddVersion then marks the version as not rebuilt.
  if (!m_keepData || upload.writeFailed) return;
  // Past the held bytes: the file takes them, then what follows.
  if (upload.file.empty()) upload.file = NewFile(&upload.appender);
  upload.writeFailed = !upload.appender || !upload.appender->IsOpen() ||
                       !qb::platform::WriteAll(upload.appender->Get(), earlier.data(), earlier.size()) ||
                       !qb::platform::WriteAll(upload.appender->Get(), bytes.data(), bytes.size());
}

void PeerFileStore::RemoveUpload(const std::string& id) {
  auto it = m_uploads.find(id);
  if (it == m_uploads.end()) return;
  if (!it->second.file.empty()) qb::platform::RemoveFile(it->second.file);
  m_uploads.erase(it);
}

// Takes the same way in as a real upload, through Receive and AddVersion, but is not registered in
// m_uploads. The source checksum covers the plain data, while the running one covers the bytes as
// stored, compressed or not.
void PeerFileStore::PutVersion(const std::string& path, const std::string& data, int32_t compression,
                               int64_t version, int64_t lastWriteTime, const std::string& owner,
                               int32_t attributes) {
  PeerUpload upload;
  upload.path = path;
  upload.type = 0;
  upload.description.owner = owner;
  upload.description.size = static_cast<int64_t>(data.size());
  upload.description.lastWriteTime = lastWriteTime;
  upload.description.version = version;
  upload.description.attributes = attributes;
  upload.description.compression = compression;
  upload.description.sourceHashType = 0;
  upload.description.sourceCrc = PeerCrc32(0, data);
  Receive(upload, compression ? Deflate(data) : data);
  AddVersion(upload);
}

// Returns 0 and a download, or leaves download null with 25 for a path without versions, 26 for an
// unknown version number and 7 when the version cannot be served. Version 0 asks for the newest.
int32_t PeerFileStore::NewDownload(const std::string& path, int64_t version, PeerDownload*& download) {
  download = nullptr;
  auto found = m_files.find(path);
  if (found == m_files.end() || found->second.empty()) return 25;
  std::vector<PeerStoredVersion>& versions = found->second;
  auto it = versions.begin();
  // A restore names a version by its number, the one its upload gave it and file status lists.
  if (version != 0) {
    it = std::find_if(versions.begin(), versions.end(),
                      [version](const PeerStoredVersion& v) { return v.version == version; });
    if (it == versions.end()) return 26;
  }
  Settle(*it);
  if (!m_keepData || !it->rebuilt) return 7;
  PeerDownload d;
  d.id = "XFER-" + std::to_string(m_nextId++);
  d.path = path;
  d.version = it->version;
  d.compression = it->compression;
  // A whole version goes out as it was stored; a delta as the form made of the file it rebuilds.
  d.file = it->storedFile;
  d.crc = it->crc;
  // For a delta, Wait replaces the file and checksum set above with those of the served form. A
  // whole version skips the wait.
  const bool ready = it->isFull || (it->served && m_forms.Wait(it->served, d.file, d.crc));
  // Held bytes are served from memory.
  if (it->isFull) d.held = it->held;
  if (!d.held) {
    d.reader = std::make_shared<qb::platform::FileHandle>(qb::platform::OpenFile(d.file, O_RDONLY | O_NOFOLLOW));
  }
  // A whole version's file is what arrived, so its size is known without asking the file.
  d.size = !ready                              ? -1
           : d.held                            ? static_cast<int64_t>(d.held.size)
           : !d.reader->IsOpen()               ? -1
           : it->isFull                        ? it->storedSize
                                               : qb::platform::FileSizeOf(d.reader->Get());
  if (d.size < 0) return 7;
  // The checksum of the upload as it arrived. For a delta, d.crc may differ, as it belongs to the
  // served form.
  d.listedCrc = it->crc;
  d.latest = it == versions.begin();
  // The pointer leads into m_downloads, so it must not be used after RemoveDownload for this id.
  download = &(m_downloads[d.id] = std::move(d));
  return 0;
}

PeerDownload* PeerFileStore::FindDownload(const std::string& id) {
  auto it = m_downloads.find(id);
  return it == m_downloads.end() ? nullptr : &it->second;
}

std::string PeerFileStore::ReadDownload(const PeerDownload& download, int64_t offset, int64_t size) {
  std::string piece;
  if (offset < 0 || size < 0 || (!download.reader && !download.held)) return piece;
  // Cut to what is left: of 100 bytes, a request for 20 at offset 90 gives 10, and one at offset
  // 100 or beyond gives none.
  const size_t count = static_cast<size_t>(std::min(size, std::max<int64_t>(0, download.size - offset)));
  if (count == 0) return piece;
  if (download.held) return std::string(download.held.View().substr(static_cast<size_t>(offset), count));
  piece.resize(count);
  const ssize_t n = qb::platform::ReadFullAt(download.reader->Get(), piece.data(), piece.size(),
                                             static_cast<uint64_t>(offset));
  // A short read gives a shorter piece and a failed one an empty piece, the same as at the end of
  // the data.
  piece.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return piece;
}

void PeerFileStore::RemoveDownload(const std::string& id) {
  auto it = m_downloads.find(id);
  if (it == m_downloads.end()) return;
  m_downloads.erase(it);
}

// Writes nested folders in one pass over the paths, with open as the stack of folders not yet
// closed. Paths sharing a folder must follow one another in m_files, or that folder would be
// opened twice.
std::string PeerFileStore::Listing(const std::string& folder, bool includeDeleted) const {
  std::string under = folder;
  // The closing slash keeps "/home/a" from also matching "/home/ab/x".
  if (under.empty() || under.back() != '/') under += '/';
  // The literal is split because a hex escape takes in every hex digit after it, and would swallow
  // the 101.
  std::string out = "\xEF\xBB\xBF" "101\r\n<\r\n/\r\n";
  std::vector<std::string> open;  // the folders whose bracket is open, below "/"
  for (const auto& [path, versions] : m_files) {
    if (path.compare(0, under.size(), under) != 0 || versions.empty()) continue;
    const int32_t deleted = DeletedFlags(path);
    if (deleted != 0 && !includeDeleted) continue;
    std::vector<std::string> parts;
    for (size_t at = 1; at < path.size();) {
      const size_t end = std::min(path.find('/', at), path.size());
      parts.push_back(path.substr(at, end - at));
      at = end + 1;
    }
    const std::string name = parts.back();
    parts.pop_back();
    // Counts the leading folders shared with the previous file. Going from /a/b/x to /a/c/y, same
    // is 1: b is closed, c is opened and a stays open.
    size_t same = 0;
    while (same < open.size() && same < parts.size() && open[same] == parts[same]) ++same;
    for (size_t i = open.size(); i > same; --i) out += ">\r\n";
    open.resize(same);
    for (size_t i = same; i < parts.size(); ++i) {
      out += "<\r\n" + parts[i] + "/\r\n";
      open.push_back(parts[i]);
    }
    const PeerStoredVersion& newest = versions.front();
    // The catalogue keeps at most 30 entries of history.
    const size_t history = std::min<size_t>(versions.size(), 30);
    out += name + "|2|" + std::to_string(deleted) + "|" + std::to_string(newest.size) + "|" + std::to_string(history);
    for (size_t i = 0; i < history; ++i) {
      const PeerStoredVersion& v = versions[i];
      out += "|" + std::to_string(v.size) + "|" + std::to_string(v.lastWriteTime) + "|" + std::to_string(v.attributes);
    }
    out += "|0|" + std::to_string(newest.version) + "|0|0|0";
    // The account each version was backed up as, escaped as the catalogue escapes names.
    for (size_t i = 0; i < history; ++i) {
      out += "|~" + PeerWirePath(versions[i].owner);
    }
    out += "\r\n";
  }
  // Closes what the last file left open; the final bracket below closes the "/" opened in the
  // header.
  for (size_t i = 0; i < open.size(); ++i) out += ">\r\n";
  return out + ">\r\n";
}

std::string PeerWirePath(const std::string& path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    switch (path[i]) {
      case '%': {
        // Escaped only where an escape would otherwise be read.
        std::string next = path.substr(i + 1, 2);
        for (char& c : next) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        out += next == "25" || next == "7C" || next == "0D" || next == "0A" ? "%25" : "%";
        break;
      }
      case '|': out += "%7C"; break;
      case '\r': out += "%0D"; break;
      case '\n': out += "%0A"; break;
      default: out += path[i];
    }
  }
  return out;
}

// Looks for raw separators and line ends only; a percent sign passes, whether or not it starts an
// escape.
bool IsPeerWirePath(const std::string& path) { return path.find_first_of("|\r\n") == std::string::npos; }

}  // namespace qb::peer
