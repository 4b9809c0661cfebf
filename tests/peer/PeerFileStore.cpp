#include "PeerFileStore.h"

#include <librsync.h>
#include <zlib.h>

#include <cstring>

#include "PeerMessages.h"

namespace qb::peer {

namespace {

rs_result CopyFromBasis(void* opaque, rs_long_t pos, size_t* len, void** buf) {
  const auto* basis = static_cast<const std::string*>(opaque);
  if (pos < 0 || static_cast<uint64_t>(pos) > basis->size()) return RS_IO_ERROR;
  const size_t n = std::min(*len, basis->size() - static_cast<size_t>(pos));
  std::memcpy(*buf, basis->data() + pos, n);
  *len = n;
  return RS_DONE;
}

}  // namespace

uint32_t PeerCrc32(uint32_t crc, const std::string& data) {
  return static_cast<uint32_t>(
      ::crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

bool PeerFileStore::Patch(const std::string& basis, const std::string& delta, std::string& out) {
  out.clear();
  rs_job_t* job = rs_patch_begin(&CopyFromBasis, const_cast<std::string*>(&basis));
  if (!job) return false;
  rs_buffers_t buffers{};
  buffers.next_in = const_cast<char*>(delta.data());
  buffers.avail_in = delta.size();
  buffers.eof_in = 1;
  char piece[65536];
  rs_result result = RS_BLOCKED;
  while (result == RS_BLOCKED) {
    buffers.next_out = piece;
    buffers.avail_out = sizeof piece;
    result = rs_job_iter(job, &buffers);
    out.append(piece, sizeof piece - buffers.avail_out);
  }
  rs_job_free(job);
  return result == RS_DONE;
}

const std::vector<PeerStoredVersion>& PeerFileStore::Versions(const std::string& path) const {
  static const std::vector<PeerStoredVersion> kNone;
  auto it = m_files.find(path);
  return it == m_files.end() ? kNone : it->second;
}

void PeerFileStore::AddVersion(const PeerUpload& upload) {
  PeerStoredVersion version = upload.description;
  version.storedSize = upload.received;
  version.crc = upload.runningCrc;
  std::vector<PeerStoredVersion>& versions = m_files[upload.path];
  if (m_keepData) {
    version.stored = upload.data;
    std::string plain = version.compression ? Inflate(version.stored) : version.stored;
    version.rebuilt = !version.compression || !plain.empty() || version.stored.empty();
    if (version.rebuilt && !version.isFull) {
      version.rebuilt = !versions.empty() && versions.front().rebuilt &&
                        Patch(versions.front().data, plain, version.data);
    } else {
      version.data = std::move(plain);
    }
  }
  versions.insert(versions.begin(), std::move(version));
}

PeerUpload* PeerFileStore::FindUpload(const std::string& id) {
  auto it = m_uploads.find(id);
  return it == m_uploads.end() ? nullptr : &it->second;
}

PeerUpload& PeerFileStore::NewUpload(const std::string& path, int32_t type) {
  const int n = m_nextId++;
  PeerUpload upload;
  upload.id = "XFER-" + std::to_string(n);
  upload.cookie = "COOKIE-" + std::to_string(n);
  upload.path = path;
  upload.type = type;
  return m_uploads[upload.id] = std::move(upload);
}

void PeerFileStore::RemoveUpload(const std::string& id) { m_uploads.erase(id); }

}  // namespace qb::peer
