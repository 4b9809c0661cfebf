/*
 * Keeps the catalogue's files and folders as a tree of reference-counted items, and turns each
 * file into its line of text. An item is one memory block with its name behind it; data that few
 * items need sits in an Extra made on demand, which shares one word with the packed version
 * history. Paths are not stored but built by climbing the parents, so an item must be detached,
 * which saves its path, before its parent goes. Setters store a value, mark the line changed where
 * it shows there, and put the file on the root's list for a resting backup search where that
 * matters.
 */
#include "catalog/CFileItem.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "catalog/CCatalogText.h"
#include "catalog/CSmallBlocks.h"
#include "catalog/CatalogTrace.h"
#include "common/CLineText.h"
#include "common/FileHelpers.h"
#include "platform/Clock.h"
#include "trace/Trace.h"

namespace {

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The last component of a folder path with its "/" ("docs/" of "/home/u/docs/").
std::string LastFolderComponent(const std::string& folder) {
  // Needs a non-empty path ending in "/". "/home/u/docs/" is cut to "/home/u/docs", whose last "/"
  // is at 7, so the name starts at 8.
  std::string_view view(folder);
  view.remove_suffix(1);
  return std::string(view.substr(view.find_last_of('/') + 1)) + "/";
}

// GetChildren hands out a reference to this list for items without a Folder, so it has to outlive
// them.
const CFileItem::ChildList kNoChildren;

// Directories with at least this many children find them through an index.
constexpr size_t kIndexThreshold = 64;
// Files a resting backup search keeps before it gives up resting.
constexpr size_t kMaxWokenFiles = 4096;

// The hash of the plain name that an escaped name stands for (see CLineText).
uint32_t HashEscaped(std::string_view escaped) {
  // Text without "%" is its own plain form and is hashed without a decoded copy. The result has to
  // equal the hash of the plain name, because FindChildNamed looks that one up.
  if (escaped.find('%') == std::string_view::npos) return CChildIndex::Hash(escaped);
  const std::string plain = CLineText::Decode(escaped);
  return CChildIndex::Hash(plain);
}

}  // namespace

// Every byte of an item is paid once per file of the catalogue.
static_assert(sizeof(CFileItem) <= 72);
// The largest pooled item block in 8-byte units fits m_nBlockUnits.
static_assert(CSmallBlocks::kMaxItemBytes / 8 < 64);

CFileItem::CFileItem() = default;

CFileItem::~CFileItem() {
  Folder* folder = FindFolder();
  if (!folder) return;
  // Children are released here, while this item's name and parent chain are intact, so a
  // child that someone still holds can keep its full path.
  for (auto& child : folder->children) {
    // A count of 1 is the list's own reference: such a child dies with the clear below and needs
    // no saved path.
    if (child->GetRefCount() > 1) child->Detach();
  }
  folder->children.clear();
}

// The first byte tells where EncodeEarlier got the block: a length from 1 up means the history
// pool, which needs that length back, and 0 means the heap.
void CFileItem::HistoryDeleter::operator()(uint8_t* bytes) const {
  if (!bytes) return;
  if (bytes[0] != 0) {
    CSmallBlocks::History().Give(bytes, bytes[0]);
  } else {
    delete[] bytes;
  }
}

// The word holds either an Extra, marked by a set lowest bit, or the bare address of the history
// bytes, or 0. This relies on both kinds of address being even.
CFileItem::ExtraSlot::~ExtraSlot() {
  if ((m_word & 1) != 0) {
    delete get();
  } else {
    HistoryDeleter()(reinterpret_cast<uint8_t*>(m_word));
  }
}

// Hands the history bytes over to the new Extra before the word is overwritten, so that they keep
// one owner. The Extra is allocated first: if that throws, the word is unchanged.
CFileItem::Extra& CFileItem::ExtraSlot::Make() {
  if (Extra* extra = get()) return *extra;
  auto extra = std::make_unique<Extra>();
  extra->history.reset(reinterpret_cast<uint8_t*>(m_word));
  m_word = reinterpret_cast<uintptr_t>(extra.release()) | 1;
  return *get();
}

// The reverse of Make: the history goes back into the word before the Extra is deleted, so
// dropping an Extra does not lose the versions.
void CFileItem::ExtraSlot::reset() {
  Extra* extra = get();
  if (!extra) return;
  m_word = reinterpret_cast<uintptr_t>(extra->history.release());
  delete extra;
}

const uint8_t* CFileItem::ExtraSlot::History() const {
  if (const Extra* extra = get()) return extra->history.get();
  return reinterpret_cast<const uint8_t*>(m_word);
}

// The slot takes ownership of the bytes and frees the block it held; null bytes leave the item
// without earlier versions.
void CFileItem::ExtraSlot::SetHistory(HistoryBytes bytes) {
  if (Extra* extra = get()) {
    extra->history = std::move(bytes);
    return;
  }
  HistoryDeleter()(reinterpret_cast<uint8_t*>(m_word));
  m_word = reinterpret_cast<uintptr_t>(bytes.release());
}

CFileItem::Extra& CFileItem::GetExtra() { return m_pExtra.Make(); }

// A field added to Extra has to be tested here as well, or DropEmptyExtra would throw its value
// away. History is left out on purpose, since reset carries it over.
bool CFileItem::Extra::IsEmpty() const {
  return !folder && historyOwners.empty() && !restore && failCode == 0 && nativeError == 0 && failCount == 0 &&
         totalFailCount == 0 && !detachedPath && !readLine && jobId == qb::platform::GuidBytes{} && !oddState;
}

// Status and deleted flags move as a pair. While both lie in 0 to 3 they sit in the item itself; a
// status of 5 with deleted 0 sends both to the Extra, and m_bOddState records that.
void CFileItem::StoreState(int32_t status, int32_t deleted) {
  const bool fits = status >= 0 && status <= 3 && deleted >= 0 && deleted <= 3;
  if (fits) {
    m_nStatusBits = static_cast<uint8_t>(status);
    m_nDeletedBits = static_cast<uint8_t>(deleted);
    if (m_bOddState) {
      m_bOddState = false;
      // Cleared before the drop, because IsEmpty counts a set oddState as content.
      m_pExtra->oddState = false;
      DropEmptyExtra();
    }
    return;
  }
  Extra& extra = GetExtra();
  extra.oddStatus = status;
  extra.oddDeleted = deleted;
  extra.oddState = true;
  m_bOddState = true;
}

// References into the Extra are dead after this call if it was empty, so callers finish with them
// first.
void CFileItem::DropEmptyExtra() {
  if (m_pExtra && m_pExtra->IsEmpty()) m_pExtra.reset();
}

// Without an Extra the caller gets a static all-zero id, so reading does not allocate. A reference
// into an Extra lasts until that Extra is dropped.
const qb::platform::GuidBytes& CFileItem::GetJobId() const {
  static const qb::platform::GuidBytes kNone{};
  return m_pExtra ? m_pExtra->jobId : kNone;
}

void CFileItem::SetJobId(const qb::platform::GuidBytes& id) {
  // An id belongs to work under way: SetInProgress(true) has to come first, and
  // SetInProgress(false) clears the id again.
  if (!m_bInProgress) return;
  GetExtra().jobId = id;
}

// Creates the Extra and the Folder when missing. Code that just looks uses FindFolder and copes
// with null.
CFileItem::Folder& CFileItem::GetFolder() {
  Extra& extra = GetExtra();
  if (!extra.folder) extra.folder = std::make_unique<Folder>();
  return *extra.folder;
}

// Each owner is followed by "|", empty ones too, so that an owner's place names its version: "a",
// "" and "b" give "a||b|". The encoding has to keep "|" out of the owners themselves.
std::string CFileItem::PackOwners(const std::vector<std::string>& owners) {
  std::string packed;
  for (const std::string& owner : owners) {
    CLineText::AppendEncoded(packed, owner);
    packed.push_back('|');
  }
  return packed;
}

std::vector<std::string> CFileItem::UnpackOwners(std::string_view packed) {
  std::vector<std::string> owners;
  // Text after the last "|" is ignored, so an empty string gives an empty list and "a||b|" gives
  // three owners.
  for (size_t end; (end = packed.find('|')) != std::string_view::npos; packed.remove_prefix(end + 1)) {
    owners.push_back(CLineText::Decode(packed.substr(0, end)));
  }
  return owners;
}

CFileItem::RestoreRequest& CFileItem::GetRestore() {
  Extra& extra = GetExtra();
  if (!extra.restore) extra.restore = std::make_unique<RestoreRequest>();
  return *extra.restore;
}

// The shared part is const, so both requests can point to it. The two strings have a single owner
// each and are copied.
void CFileItem::RestoreRequest::CopyFrom(const RestoreRequest& other) {
  shared = other.shared;
  targetName = other.targetName ? std::make_unique<std::string>(*other.targetName) : nullptr;
  placed = other.placed ? std::make_unique<std::string>(*other.placed) : nullptr;
  lastWriteTime = other.lastWriteTime;
}

// Remembers just the latest requester and folder: targets /a/x, /a/y and /b/z in this order make
// two objects. An object replaced here lives on through the requests that point to it.
std::shared_ptr<const CFileItem::RestoreShared> CFileItem::RestoreShares::Share(const CRestoreRequester& requester,
                                                                               std::string_view targetFolder) {
  if (!m_last || m_last->requester.uid != requester.uid || m_last->requester.folder != requester.folder ||
      m_last->targetFolder != targetFolder) {
    m_last = std::make_shared<const RestoreShared>(RestoreShared{requester, std::string(targetFolder)});
  }
  return m_last;
}

void CFileItem::AssignRestore(RestoreRequest& restore, const CRestoreRequester& requester, std::string_view target,
                              RestoreShares& shares) const {
  // For "/r/docs/a.txt" the cut is 8: "/r/docs/" goes to the shared part and "a.txt" is the name.
  const size_t cut = target.find_last_of('/') + 1;  // 0 when there is no "/"
  restore.shared = shares.Share(requester, target.substr(0, cut));
  const std::string_view name = target.substr(cut);
  // A file restored under its own name stores no name, and RestoreTarget fills it in from GetName.
  // A directory's text is not in escaped form, so it skips the comparison and stores the name.
  if (m_bIsDirectory || !CLineText::EncodedEquals(EscapedName(), name)) {
    restore.targetName = std::make_unique<std::string>(name);
  } else {
    restore.targetName.reset();
  }
}

// Puts together what AssignRestore took apart. A missing targetName stands for the item's own
// name, and without a shared part the result is a bare name.
std::string CFileItem::RestoreTarget(const RestoreRequest& restore) const {
  std::string target = restore.shared ? restore.shared->targetFolder : std::string();
  target += restore.targetName ? *restore.targetName : GetName();
  return target;
}

namespace {

constexpr size_t kBlockUnit = 8;

// Under AddressSanitizer every item is a block of its own, so that a use of a freed item and
// an item that is never freed are still caught.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPoolItems = false;
#else
constexpr bool kPoolItems = true;
#endif

// Whether an item of these bytes with its name is a block of the items' pool.
bool Pooled(size_t bytes) { return kPoolItems && bytes <= CSmallBlocks::Items().MaxBytes(); }

}  // namespace

// Allocates the item and its text as one block. NewNamed makes the same Pooled test on the same
// sum to record where the block came from, so the two have to agree.
void* CFileItem::operator new(size_t size, TextBytes text) {
  const size_t bytes = size + text.count;
  return Pooled(bytes) ? CSmallBlocks::Items().Take(bytes) : ::operator new(bytes);
}

// The language calls this form when the constructor throws inside the matching new expression. The
// block's origin is worked out from the size again, as m_nBlockUnits is not set by then.
void CFileItem::operator delete(void* item, TextBytes text) {
  const size_t bytes = sizeof(CFileItem) + text.count;
  if (Pooled(bytes)) {
    CSmallBlocks::Items().Give(static_cast<uint8_t*>(item), bytes);
  } else {
    ::operator delete(item);
  }
}

void CFileItem::operator delete(CFileItem* item, std::destroying_delete_t) {
  // Read before the destructor runs, since the item may not be read afterwards.
  const size_t units = item->m_nBlockUnits;
  item->~CFileItem();
  if (units != 0) {
    // The pool gets the size rounded up to 8: a block taken with 77 bytes comes back as 10 units,
    // or 80 bytes. Its size classes therefore must not tell those two apart.
    CSmallBlocks::Items().Give(reinterpret_cast<uint8_t*>(item), units * kBlockUnit);
  } else {
    ::operator delete(item);
  }
}

// The name is fixed at creation, because its room is part of the block. Text is read back as a C
// string, so the extra byte for the closing zero is needed, and a zero inside the name would cut
// it short.
CRefPtr<CFileItem> CFileItem::NewNamed(std::string_view text) {
  const size_t bytes = sizeof(CFileItem) + text.size() + 1;
  CRefPtr<CFileItem> item(new (TextBytes{text.size() + 1}) CFileItem);
  // A block from the heap keeps 0 units, which operator delete takes as its sign.
  if (Pooled(bytes)) item->m_nBlockUnits = static_cast<uint8_t>((bytes + kBlockUnit - 1) / kBlockUnit);
  char* own = item->Text();
  if (!text.empty()) std::memcpy(own, text.data(), text.size());
  own[text.size()] = '\0';
  return item;
}

// The name is stored as given and has to end with "/", since lookups tell directories by that. The
// item has no parent until AppendChild.
CRefPtr<CFileItem> CFileItem::NewDirectory(std::string_view name) {
  CRefPtr<CFileItem> item = NewNamed(name);
  item->m_bIsDirectory = true;
  item->GetFolder();
  return item;
}

// The caller escapes the name beforehand; it is stored unchanged.
CRefPtr<CFileItem> CFileItem::NewFile(std::string_view escapedName) { return NewNamed(escapedName); }

void CFileItem::Detach() {
  if (!m_pParent) return;
  // The path has to be built while the parent is still linked. Afterwards ConstructPath starts
  // from the saved copy, for this item and for whatever hangs below it.
  std::string path = GetFullPath();
  GetExtra().detachedPath = std::make_unique<std::string>(std::move(path));
  m_pParent = nullptr;
}

// Builds an item for a full path but does not add it to the parent's list; callers pass it to
// AppendChild. A directory keeps its last component unescaped with the "/", a file its escaped
// name, and the empty path makes the root.
CRefPtr<CFileItem> CFileItem::NewForPath(const std::string& path, bool noStatus, CFileItem* parent, bool loading,
                                          const CFileStatus* known) {
  CRefPtr<CFileItem> item;
  if (path.empty()) {
    item = NewNamed("");
  } else if (path.back() == '/') {
    item = NewNamed(path == "/" ? std::string("/") : LastFolderComponent(path));
  } else {
    std::string folder, name, escaped;
    SplitPath(path, folder, name);
    CLineText::AppendEncoded(escaped, name);
    item = NewNamed(escaped);
  }
  // Set before SetPath, whose closing UpdateLine does nothing while an item is loading.
  item->m_bLoading = loading;
  item->SetPath(path, noStatus, parent, known);
  return item;
}

void CFileItem::SetPath(const std::string& path, bool noStatus, CFileItem* parent, const CFileStatus* known) {
  m_pParent = parent;
  if (path.empty()) {
    m_bIsRoot = true;
    m_bIsDirectory = true;
    GetFolder();
    return;
  }
  if (path.back() == '/') {
    m_bIsDirectory = true;
    GetFolder();
    return;
  }
  // With noStatus the size, time and attributes stay as they are. Otherwise a known status saves
  // reading the disk, and a failed read leaves zeros with a warning instead of refusing the item.
  if (!noStatus) {
    CFileStatus status;
    if (known) status = *known;
    if (known || GetFileStatusLong(path, status)) {
      m_nSize = SaneSize(static_cast<int64_t>(status.m_size));
      m_nModTime = status.m_mtime;
      m_nAttributes = status.m_attribute & 0x7F;
    } else {
      tbdprintf(TB_WARN, "CFileItem::SetPath() unable to read CFileStatus path=%s\n", path.c_str());
      m_nSize = m_nModTime = 0;
      m_nAttributes = 0;
    }
  }
  UpdateLine();
}

// Has to match the hash of the plain name under which FindChildNamed searches. Directory text is
// plain already.
uint32_t CFileItem::NameHash() const {
  if (m_bIsDirectory) return CChildIndex::Hash(Text());
  return HashEscaped(EscapedName());
}

// Takes over the reference and does not look for a child of the same name, so callers check that
// first.
void CFileItem::AppendChild(CRefPtr<CFileItem> child) {
  Folder& extra = GetFolder();
  ChildList& children = extra.children;
  child->m_pParent = this;
  const auto position = static_cast<uint32_t>(children.size());
  child->m_nIndexInParent = position;
  const uint32_t hash = extra.index ? child->NameHash() : 0;
  CFileItem* appended = child.get();
  // A long list grows by half rather than doubling: a folder of many files, which a scan
  // builds one by one, keeps less room unused.
  if (children.size() == children.capacity()) {
    // A full list of 64 gets room for 96, and an empty one room for 1.
    children.reserve(children.size() + std::max<size_t>(1, children.size() / 2));
  }
  children.push_back(std::move(child));
  // Has to follow the setting of m_pParent, which the call climbs to reach the root.
  appended->WakeBackupSearch();
  auto hashAt = [&children](uint32_t at) { return children[at]->NameHash(); };
  if (extra.index) {
    extra.index->Insert(position, hash, hashAt);
  } else if (children.size() >= kIndexThreshold) {
    // Built when the list reaches 64 children, with the new one included. From then on the index
    // is kept up to date by each append and unlink, even if the list shrinks below 64 again.
    extra.index = std::make_unique<CChildIndex>();
    for (uint32_t at = 0; at < children.size(); ++at) extra.index->Insert(at, hashAt(at), hashAt);
  }
}

// Returns the list's own reference to the child, or null when the child is not at its recorded
// position in this folder.
CRefPtr<CFileItem> CFileItem::UnlinkChild(CFileItem* child) {
  Folder& extra = GetFolder();
  ChildList& children = extra.children;
  const size_t index = child->m_nIndexInParent;
  if (index >= children.size() || children[index].get() != child) return nullptr;
  if (extra.index) {
    // Runs while the list is unchanged, because the callback looks up children by their old
    // positions.
    extra.index->Erase(static_cast<uint32_t>(index), child->NameHash(),
                       [&children](uint32_t at) { return children[at]->NameHash(); });
  }
  child->Detach();
  CRefPtr<CFileItem> out = std::move(children[index]);
  children.erase(children.begin() + static_cast<ptrdiff_t>(index));
  // Later children moved down by one. Their stored positions must follow, or the next UnlinkChild
  // would not find them.
  for (size_t i = index; i < children.size(); ++i) children[i]->m_nIndexInParent = static_cast<uint32_t>(i);
  return out;
}

// Takes the plain name, with a closing "/" for a directory. The index and the linear walk use the
// same test, so the result does not depend on the folder's size.
CFileItem* CFileItem::FindChildNamed(std::string_view name) const {
  const ChildList& children = GetChildren();
  // A directory's name ends with "/", which no file name holds: the name decides the kind.
  const bool directory = !name.empty() && name.back() == '/';
  // Worked out once per search instead of once per child.
  const bool ownEscapedForm = IsOwnEscapedForm(name);
  auto matches = [&](const CFileItem* child) {
    return child->m_bIsDirectory == directory && child->NameEquals(name, ownEscapedForm);
  };
  if (HasChildIndex()) {
    // Equal hashes do not prove equal names, so each candidate is compared by name too.
    const int64_t at = FindFolder()->index->Find(
        CChildIndex::Hash(name), [&](uint32_t position) { return matches(children[position].get()); });
    return at < 0 ? nullptr : children[static_cast<size_t>(at)].get();
  }
  for (const auto& child : children) {
    if (matches(child.get())) return child.get();
  }
  return nullptr;
}

// A name without the closing "/" gives null, even when a file of that name exists.
CFileItem* CFileItem::FindChildDir(std::string_view name) const {
  if (name.empty() || name.back() != '/') return nullptr;
  return FindChildNamed(name);
}

CFileItem* CFileItem::FindChildFile(std::string_view name) const {
  if (name.empty() || name.back() == '/') return nullptr;
  return FindChildNamed(name);
}

std::string_view CFileItem::EscapedName() const { return Text(); }

bool CFileItem::NameEquals(std::string_view name) const { return NameEquals(name, IsOwnEscapedForm(name)); }

// True when the name can be compared byte for byte with a stored escaped name: "a.txt" passes,
// while "50%" has to go through EncodedEquals.
bool CFileItem::IsOwnEscapedForm(std::string_view name) {
  for (char c : name) {
    // A zero byte would end a comparison early; such a name takes the long way.
    if (c == '%' || c == '|' || c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// The flag must be the result of IsOwnEscapedForm for this same name; it is passed in so that a
// search over many children works it out once.
bool CFileItem::NameEquals(std::string_view name, bool ownEscapedForm) const {
  const char* text = Text();
  if (m_bIsDirectory) return name == std::string_view(text);
  // No escaped name that holds "%" stands for a name that is its own escaped form: the
  // escaped name must be the name itself.
  if (ownEscapedForm) return name == std::string_view(text);
  return CLineText::EncodedEquals(EscapedName(), name);
}

// Finds or creates the file at a full path below this folder, making missing folders on the way.
// Null means that this is no directory, or that the path names no file or lies elsewhere. A file
// already there gets existed = 1 and its deleted flags cleared, but its size and times are not
// refreshed from known.
CRefPtr<CFileItem> CFileItem::AddChild(const std::string& path, bool noStatus, int& existed,
                                       const CFileStatus* known) {
  existed = 0;
  if (!m_bIsDirectory) return nullptr;
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.size()) return nullptr;
  const std::string_view folder = std::string_view(path).substr(0, slash + 1);
  const std::string own = GetFullPath();
  if (!StartsWith(folder, own)) return nullptr;
  CFileItem* dir = this;
  // For own path "/home/" and folder "/home/u/docs/" the steps are "u/" (6 to 8) and "docs/" (8 to
  // 13). From the root, whose path is empty, the first step is "/" itself.
  for (size_t at = own.size(); at < folder.size();) {
    const size_t end = folder.find('/', at) + 1;
    CFileItem* next = dir->FindChildDir(folder.substr(at, end - at));
    if (!next) {
      CRefPtr<CFileItem> created = NewForPath(std::string(folder.substr(0, end)), noStatus, dir);
      next = created.get();
      dir->AppendChild(std::move(created));
    }
    dir = next;
    at = end;
  }
  // Two children of one name would leave one unreachable, and the file would not load again.
  if (CFileItem* found = dir->FindChildFile(std::string_view(path).substr(slash + 1))) {
    existed = 1;
    if (found->DeletedValue() != 0) {
      tbdprintf(TB_INFO, "CFileItem::AddChild() - Item exists - clearing deleted flag\n");
      found->SetDeletedFlags(0);
    }
    // The CRefPtr built from a plain pointer takes over a reference, so one is added for the
    // caller first.
    found->AddRef();
    return CRefPtr<CFileItem>(found);
  }
  CRefPtr<CFileItem> file = NewForPath(path, noStatus, dir, false, known);
  file->AddRef();
  CRefPtr<CFileItem> out(file.get());
  dir->AppendChild(std::move(file));
  return out;
}

// Adds a direct child without reading the disk. The folder part of the path is not compared with
// this item's own, so the caller must pass the right one. Null also means that the name is taken.
CRefPtr<CFileItem> CFileItem::AddChildFile(const std::string& fullPath, bool loading) {
  if (!m_bIsDirectory || fullPath.empty() || fullPath.back() == '/') return nullptr;
  if (FindChildFile(std::string_view(fullPath).substr(fullPath.rfind('/') + 1))) return nullptr;
  CRefPtr<CFileItem> file = NewForPath(fullPath, true, this, loading);
  file->AddRef();
  CRefPtr<CFileItem> out(file.get());
  AppendChild(std::move(file));
  return out;
}

void CFileItem::SetLoading(bool loading) {
  m_bLoading = loading;
  // The UpdateLine calls made during loading had no effect. This one marks the line changed and
  // drops a line kept as read.
  if (!loading) UpdateLine();
}

CRefPtr<CFileItem> CFileItem::AddChildDir(const std::string& fullPath) {
  if (!m_bIsDirectory || fullPath.empty() || fullPath.back() != '/') return nullptr;
  CRefPtr<CFileItem> dir = NewForPath(fullPath, true, this);
  // The item is built first because that yields its last component as a name; on a duplicate it is
  // simply released.
  if (FindChildDir(dir->Text())) return nullptr;
  dir->AddRef();
  CRefPtr<CFileItem> out(dir.get());
  AppendChild(std::move(dir));
  return out;
}

// Walks down like AddChild but creates nothing. A path ending in "/" finds a folder, and this
// item's own path finds the item itself.
CRefPtr<CFileItem> CFileItem::FindChild(const std::string& path, bool unlink) {
  if (!m_bIsDirectory) return nullptr;
  const size_t slash = path.rfind('/');
  const std::string_view folder =
      std::string_view(path).substr(0, slash == std::string::npos ? 0 : slash + 1);
  const std::string_view name = std::string_view(path).substr(folder.size());
  const std::string own = GetFullPath();
  if (!StartsWith(folder, own)) return nullptr;
  CFileItem* dir = this;
  for (size_t at = own.size(); at < folder.size();) {
    const size_t end = folder.find('/', at) + 1;
    dir = dir->FindChildDir(folder.substr(at, end - at));
    if (!dir) return nullptr;
    at = end;
  }
  CFileItem* found = name.empty() ? dir : dir->FindChildFile(name);
  if (!found) return nullptr;
  // Just files are unlinked: a folder path leaves found equal to dir, so the folder is returned
  // and stays in the tree.
  if (unlink && found != dir) return dir->UnlinkChild(found);
  found->AddRef();
  return CRefPtr<CFileItem>(found);
}

// Puts the path in front of what text already holds; GetFullPath clears the text first. The root
// adds nothing.
void CFileItem::ConstructPath(std::string& text) const {
  std::vector<const CFileItem*> chain;
  const std::string* detached = nullptr;
  for (const CFileItem* item = this; item && !item->m_bIsRoot; item = item->m_pParent) {
    // A detached top item supplies its whole path, so its name is not added again: a saved
    // "/home/u/docs/" and the child "a.txt" give "/home/u/docs/a.txt".
    if (!item->m_pParent && item->m_pExtra && item->m_pExtra->detachedPath) {
      detached = item->m_pExtra->detachedPath.get();
      break;
    }
    chain.push_back(item);
  }
  std::string path = detached ? *detached : std::string();
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) path += (*it)->GetName();
  text.insert(0, path);
}

void CFileItem::GetFullPath(std::string& text) const {
  text.clear();
  ConstructPath(text);
}

std::string CFileItem::GetFullPath() const {
  std::string text;
  ConstructPath(text);
  return text;
}

std::string CFileItem::GetName() const {
  if (m_bIsDirectory) return Text();
  return CLineText::Decode(EscapedName());
}

const CFileItem::ChildList& CFileItem::GetChildren() const {
  return FindFolder() ? FindFolder()->children : kNoChildren;
}

// A folder has no status of its own: one pending file below makes it pending, else one backed-up
// file makes it backed up, else it is kFileNotInList, as is an empty folder. The subtree is walked
// on each call.
int32_t CFileItem::GetStatus() const {
  if (!m_bIsDirectory) return StatusValue();
  bool anyBackedUp = false;
  for (const auto& child : GetChildren()) {
    const int32_t status = child->GetStatus();
    if (status == kFilePending) return kFilePending;
    if (status == kFileBackedUp) anyBackedUp = true;
  }
  return anyBackedUp ? kFileBackedUp : kFileNotInList;
}

bool CFileItem::IsDirty() const {
  if (!m_bIsDirectory) return m_bLineChanged;
  // Files directly in this folder are checked before going down, as this can save walking whole
  // subtrees.
  for (const auto& child : GetChildren()) {
    if (!child->m_bIsDirectory && child->m_bLineChanged) return true;
  }
  for (const auto& child : GetChildren()) {
    if (child->m_bIsDirectory && child->IsDirty()) return true;
  }
  return false;
}

std::string CFileItem::GetLine() const {
  std::string line;
  AppendLine(line);
  return line;
}

// Call after a change to a field that the line shows. A line kept as read would hide the new
// value, so it is dropped. The Extra itself stays, even if that leaves it empty.
void CFileItem::UpdateLine() {
  if (m_bIsDirectory || m_bLoading) return;
  if (m_pExtra) m_pExtra->readLine.reset();
  m_bLineChanged = true;
}

void CFileItem::AppendLine(std::string& line) const { AppendLine(line, m_NextBackupTime); }

// Writes the name, status, deleted flags, backed-up size and version count, three numbers per
// version, five closing numbers, then owners. A new file of 10 bytes might give
// "a.txt|1|0|10|1|10|500|0|0|0|0|0|0", with 500 as its time. Folders write nothing.
void CFileItem::AppendLine(std::string& line, int64_t nextBackupTime) const {
  if (m_bIsDirectory) return;
  // While loading, the line is the name alone.
  if (m_bLoading) {
    line.append(EscapedName());
    return;
  }
  // A line kept as it was read, unless it is to show another time.
  if (m_pExtra && m_pExtra->readLine && nextBackupTime == m_NextBackupTime) {
    line.append(*m_pExtra->readLine);
    return;
  }
  auto field = [&line](int64_t value) {
    line.push_back('|');
    CCatalogText::AppendDecimal(line, value);
  };
  line.append(EscapedName());
  field(StatusValue());
  field(DeletedValue());
  field(m_nBackedUpSize);
  field(m_nHistoryCount);
  CFileItemHistoryEntry earlier[kMaxHistoryEntries - 1];
  const size_t earlierCount = GetEarlierEntries(earlier);
  // Writes as many triples as the count field announces, with default values where no earlier
  // entry is stored; otherwise the fields behind them would shift.
  for (int32_t i = 0; i < m_nHistoryCount; ++i) {
    const CFileItemHistoryEntry entry =
        i == 0 ? CFileItemHistoryEntry{m_nSize, m_nModTime, m_nAttributes}
               : static_cast<size_t>(i) <= earlierCount ? earlier[i - 1] : CFileItemHistoryEntry{};
    field(entry.m_nSize);
    field(entry.m_nModTime);
    field(entry.m_nAttributes);
  }
  field(m_bInProgress ? 1 : 0);
  field(m_LastTime);
  field(GetFailCode());
  field(GetNativeError());
  field(nextBackupTime);
  if (m_pExtra) {
    std::string_view owners = m_pExtra->historyOwners;
    // These owners are stored escaped, so they are copied without decoding. An empty one still
    // writes "|~" to hold its place.
    for (size_t end; (end = owners.find('|')) != std::string_view::npos; owners.remove_prefix(end + 1)) {
      line.append("|~").append(owners.substr(0, end));
    }
  }
  // The recorded owners of entries 1 .., "#" alone where none is recorded; "#uid" then
  // ",gid,reach,version" where those were recorded too.
  const CFileItemHistoryEntry* history = earlier;
  // Unrecorded entries at the end are cut, while those in between keep a bare "#" to hold their
  // place. Uids 1000, none, 1001, none, with nothing else recorded, give "|#1000|#|#1001".
  size_t recorded = earlierCount;
  while (recorded > 0 && history[recorded - 1].m_nOwnerUid < 0) --recorded;
  for (size_t i = 0; i < recorded; ++i) {
    line.append("|#");
    const CFileItemHistoryEntry& entry = history[i];
    if (entry.m_nOwnerUid < 0) continue;
    CCatalogText::AppendDecimal(line, entry.m_nOwnerUid);
    if (entry.m_nOwnerGid < 0 && entry.m_nOthersReach < 0 && entry.m_nVersion == 0) continue;
    for (const int64_t value : {int64_t{entry.m_nOwnerGid}, int64_t{entry.m_nOthersReach}, entry.m_nVersion}) {
      line.push_back(',');
      CCatalogText::AppendDecimal(line, value);
    }
  }
}

// Writes nothing unless the file is marked for restore. The first number tells the form: uid 1000
// with folder /home/u and target /r/a.txt gives "|2|0|1000|/home/u|/r/a.txt", and without a known
// requester "|1|0|/r/a.txt". The placed path comes last, and just in form 2, as it may be missing.
void CFileItem::AppendRestoreFields(std::string& line) const {
  const RestoreRequest* restore = m_bRestore && !m_bIsDirectory ? FindRestore() : nullptr;
  if (!restore) return;
  auto field = [&](int64_t value) {
    line.push_back('|');
    CCatalogText::AppendDecimal(line, value);
  };
  auto text = [&](std::string_view value) {
    line.push_back('|');
    CLineText::AppendEncoded(line, value);
  };
  const CRestoreRequester* requester = restore->shared ? &restore->shared->requester : nullptr;
  const bool withRequester = requester && requester->IsKnown();
  field(withRequester ? 2 : 1);
  field(restore->lastWriteTime);
  if (withRequester) {
    field(requester->uid);
    text(requester->folder);
  }
  // The folder ends with "/", so its form and the name's make the target's form.
  line.push_back('|');
  if (restore->shared) CLineText::AppendEncoded(line, restore->shared->targetFolder);
  CLineText::AppendEncoded(line, restore->targetName ? *restore->targetName : GetName());
  if (withRequester && restore->placed && !restore->placed->empty()) text(*restore->placed);
}

// Entry 0 is the item's current size, time and attributes. The others are packed with varying
// lengths, so reaching entry i means decoding those before it. An index out of range gives a
// default entry.
CFileItemHistoryEntry CFileItem::GetHistory(int32_t i) const {
  if (i == 0) return CFileItemHistoryEntry{m_nSize, m_nModTime, m_nAttributes};
  if (i < 0 || i >= m_nHistoryCount || !m_pExtra.History()) return CFileItemHistoryEntry{};
  CFileItemHistoryEntry earlier[kMaxHistoryEntries - 1];
  DecodeEarlier(m_pExtra.History(), static_cast<size_t>(i), earlier);
  return earlier[i - 1];
}

std::string CFileItem::GetHistoryOwner(int32_t i) const {
  if (i < 0 || i >= m_nHistoryCount || !m_pExtra) return std::string();
  std::string_view owners = m_pExtra->historyOwners;
  // Skips i owners: for "a||b|" and i = 2 the rest is "b|". Fewer owners than versions is allowed
  // and reads as an empty owner.
  for (; i > 0 && !owners.empty(); --i) owners.remove_prefix(owners.find('|') + 1);
  const size_t end = owners.find('|');
  return end == std::string_view::npos ? std::string() : CLineText::Decode(owners.substr(0, end));
}

// Owners beyond the version count are cut off. An empty list on an item without an Extra changes
// nothing and allocates nothing.
void CFileItem::SetHistoryOwners(std::vector<std::string> owners) {
  if (owners.size() > static_cast<size_t>(m_nHistoryCount)) owners.resize(static_cast<size_t>(m_nHistoryCount));
  if (owners.empty() && !m_pExtra) return;
  GetExtra().historyOwners = PackOwners(owners);
  UpdateLine();
}

// Puts a version in place 1, behind the current values in place 0, and moves older ones back: a
// count of 3 becomes 4. At the limit the oldest drops out. A version equal to the one in place 1
// in all seven fields is ignored.
void CFileItem::RecordBackedUpVersion(const CFileItemHistoryEntry& version) {
  std::vector<CFileItemHistoryEntry> history;
  for (int32_t i = 1; i < m_nHistoryCount; ++i) history.push_back(GetHistory(i));
  auto same = [&](const CFileItemHistoryEntry& entry) {
    return entry.m_nSize == version.m_nSize && entry.m_nModTime == version.m_nModTime &&
           entry.m_nAttributes == version.m_nAttributes && entry.m_nOwnerUid == version.m_nOwnerUid &&
           entry.m_nOwnerGid == version.m_nOwnerGid && entry.m_nOthersReach == version.m_nOthersReach &&
           entry.m_nVersion == version.m_nVersion;
  };
  if (!history.empty() && same(history.front())) return;
  history.insert(history.begin(), version);
  if (history.size() >= static_cast<size_t>(kMaxHistoryEntries)) history.resize(kMaxHistoryEntries - 1);
  // A listing's owners name entries by their place: the new entry has none.
  if (m_pExtra && !m_pExtra->historyOwners.empty()) {
    std::vector<std::string> owners = UnpackOwners(m_pExtra->historyOwners);
    // Owners a, b, c become a, "", b, c. A single owner belongs to entry 0 and needs no gap, since
    // missing owners read as empty.
    if (owners.size() > 1) owners.insert(owners.begin() + 1, std::string());
    if (owners.size() > history.size() + 1) owners.resize(history.size() + 1);
    m_pExtra->historyOwners = PackOwners(owners);
  }
  // The count and the packed entries must change together: GetEarlierEntries decodes count - 1
  // entries and the block itself holds no count.
  m_nHistoryCount = static_cast<uint8_t>(history.size() + 1);
  SetEarlierEntries(history.data(), history.size());
  UpdateLine();
}

// Sets uid, gid and reach to -1 and the version to 0, the values for "not recorded". If nothing
// was recorded, the item is left alone and its line does not count as changed.
void CFileItem::ForgetRecordedOwners() {
  if (!m_pExtra.History()) return;
  CFileItemHistoryEntry earlier[kMaxHistoryEntries - 1];
  const size_t n = GetEarlierEntries(earlier);
  bool recorded = false;
  for (size_t i = 0; i < n; ++i) {
    CFileItemHistoryEntry& entry = earlier[i];
    recorded = recorded || entry.m_nOwnerUid >= 0 || entry.m_nOwnerGid >= 0 || entry.m_nOthersReach >= 0 ||
               entry.m_nVersion != 0;
    entry.m_nOwnerUid = -1;
    entry.m_nOwnerGid = -1;
    entry.m_nOthersReach = -1;
    entry.m_nVersion = 0;
  }
  if (!recorded) return;
  SetEarlierEntries(earlier, n);
  UpdateLine();
}

// Reads entries[0] whatever the count, so the array needs at least one element. The line is not
// marked here; that is up to the caller.
void CFileItem::SetHistory(int32_t count, const CFileItemHistoryEntry* entries) {
  m_nSize = entries[0].m_nSize;
  m_nModTime = entries[0].m_nModTime;
  m_nAttributes = entries[0].m_nAttributes;
  m_nHistoryCount = static_cast<uint8_t>(count);
  SetEarlierEntries(entries + 1, count > 1 ? static_cast<size_t>(count) - 1 : 0);
}

void CFileItem::SetEarlierEntries(const CFileItemHistoryEntry* entries, size_t n) {
  m_pExtra.SetHistory(n == 0 ? nullptr : EncodeEarlier(entries, n));
}

// The caller's array needs room for kMaxHistoryEntries - 1 entries.
size_t CFileItem::GetEarlierEntries(CFileItemHistoryEntry* out) const {
  if (!m_pExtra.History() || m_nHistoryCount < 2) return 0;
  const size_t n = static_cast<size_t>(m_nHistoryCount) - 1;
  DecodeEarlier(m_pExtra.History(), n, out);
  return n;
}

namespace {

// A 64-bit number takes at most ten bytes.
constexpr size_t kMaxVarintBytes = 10;
// The number of values written per entry. It sizes the buffer in EncodeEarlier, so it has to grow
// with the list of fields there and in DecodeEarlier.
constexpr size_t kEntryFields = 7;

// Folds the sign into the lowest bit, so that small negative numbers stay short (-1 becomes 1, 1
// becomes 2), then writes seven bits a byte, lowest first, with the top bit set while more follow.
// 300 folds to 600 and becomes D8 04.
uint8_t* WriteVarint(uint8_t* out, int64_t value) {
  uint64_t folded = (static_cast<uint64_t>(value) << 1) ^ static_cast<uint64_t>(value >> 63);
  while (folded >= 0x80) {
    *out++ = static_cast<uint8_t>(folded | 0x80);
    folded >>= 7;
  }
  *out++ = static_cast<uint8_t>(folded);
  return out;
}

// Moves the pointer past one number and undoes the folding: D8 04 gives 88 + 4 * 128 = 600, then
// 300. No end is checked, so the bytes must come from WriteVarint.
int64_t ReadVarint(const uint8_t*& bytes) {
  uint64_t folded = 0;
  for (unsigned shift = 0;; shift += 7) {
    const uint8_t byte = *bytes++;
    folded |= uint64_t{byte & 0x7Fu} << shift;
    if (byte < 0x80) break;
  }
  return static_cast<int64_t>(folded >> 1) ^ -static_cast<int64_t>(folded & 1);
}

}  // namespace

CFileItem::HistoryBytes CFileItem::EncodeEarlier(const CFileItemHistoryEntry* entries, size_t n) {
  // Built on the stack at its greatest possible size, because the length is known only after
  // encoding.
  uint8_t bytes[1 + (kMaxHistoryEntries - 1) * kEntryFields * kMaxVarintBytes];
  uint8_t* end = bytes + 1;
  for (size_t i = 0; i < n && i < size_t{kMaxHistoryEntries - 1}; ++i) {
    const CFileItemHistoryEntry& entry = entries[i];
    for (const int64_t value : {entry.m_nSize, entry.m_nModTime, int64_t{entry.m_nAttributes},
                                int64_t{entry.m_nOwnerUid}, int64_t{entry.m_nOwnerGid}, int64_t{entry.m_nOthersReach},
                                entry.m_nVersion}) {
      end = WriteVarint(end, value);
    }
  }
  const size_t length = static_cast<size_t>(end - bytes);
  HistoryBytes held;
  if (length <= CSmallBlocks::History().MaxBytes()) {
    // The length includes this first byte, so a pooled block never starts with 0. It has to fit
    // one byte, which limits the pool's MaxBytes to 255.
    bytes[0] = static_cast<uint8_t>(length);
    held.reset(CSmallBlocks::History().Take(length));
  } else {
    bytes[0] = 0;
    held.reset(new uint8_t[length]);
  }
  std::copy(bytes, end, held.get());
  return held;
}

// n must not exceed the number of entries encoded, and the fields must be read in the order in
// which EncodeEarlier wrote them.
void CFileItem::DecodeEarlier(const uint8_t* bytes, size_t n, CFileItemHistoryEntry* out) {
  ++bytes;  // where the block came from
  for (size_t i = 0; i < n; ++i) {
    CFileItemHistoryEntry& entry = out[i];
    entry.m_nSize = ReadVarint(bytes);
    entry.m_nModTime = ReadVarint(bytes);
    entry.m_nAttributes = static_cast<int32_t>(ReadVarint(bytes));
    entry.m_nOwnerUid = static_cast<int32_t>(ReadVarint(bytes));
    entry.m_nOwnerGid = static_cast<int32_t>(ReadVarint(bytes));
    entry.m_nOthersReach = static_cast<int32_t>(ReadVarint(bytes));
    entry.m_nVersion = ReadVarint(bytes);
  }
}

// Joins the versions of two items for one file, newest first: times 50 and 20 here and 40 there
// give 50, 40, 20. Equal versions are both kept, with this item's first as the sort is stable, and
// the oldest beyond the limit are dropped.
void CFileItem::MergeVersions(const CFileItem& other) {
  struct Version {
    CFileItemHistoryEntry entry;
    std::string owner;
  };
  std::vector<Version> versions;
  bool owners = false;
  for (const CFileItem* item : {static_cast<const CFileItem*>(this), &other}) {
    for (int32_t i = 0; i < item->m_nHistoryCount; ++i) {
      versions.push_back({item->GetHistory(i), item->GetHistoryOwner(i)});
      owners = owners || !versions.back().owner.empty();
    }
  }
  std::stable_sort(versions.begin(), versions.end(),
                   [](const Version& a, const Version& b) { return a.entry.m_nModTime > b.entry.m_nModTime; });
  if (versions.size() > static_cast<size_t>(kMaxHistoryEntries)) versions.resize(kMaxHistoryEntries);
  // The item with the later time decides the state. This has to run before SetHistory, which
  // overwrites m_nModTime with the newest version's time.
  if (other.m_nModTime > m_nModTime) {
    StoreState(other.StatusValue(), other.DeletedValue());
    m_nBackedUpSize = other.m_nBackedUpSize;
    m_bInProgress = other.m_bInProgress;
    m_LastTime = other.m_LastTime;
    SetFailure(other.GetFailCode(), other.GetNativeError());
    m_NextBackupTime = other.m_NextBackupTime;
    WakeBackupSearch();
  }
  // A request this item already has wins over the other's.
  if (!m_bRestore && other.m_bRestore) {
    m_bRestore = true;
    m_bLineChanged = true;
    if (const RestoreRequest* request = other.FindRestore()) GetRestore().CopyFrom(*request);
  }
  std::vector<CFileItemHistoryEntry> entries;
  std::vector<std::string> versionOwners;
  for (Version& version : versions) {
    entries.push_back(version.entry);
    if (owners) versionOwners.push_back(std::move(version.owner));
  }
  SetHistory(static_cast<int32_t>(entries.size()), entries.data());
  // With an Extra present this runs even when no version has an owner, so that a stale list is
  // emptied.
  if (owners || m_pExtra) GetExtra().historyOwners = PackOwners(versionOwners);
  UpdateLine();
}

int32_t CFileItem::GetFailCode() const { return m_pExtra ? m_pExtra->failCode : 0; }
int32_t CFileItem::GetNativeError() const { return m_pExtra ? m_pExtra->nativeError : 0; }
int64_t CFileItem::GetRestoreLastWriteTime() const { return FindRestore() ? FindRestore()->lastWriteTime : 0; }
std::string CFileItem::GetRestorePath() const { return FindRestore() ? RestoreTarget(*FindRestore()) : std::string(); }
std::string CFileItem::GetRestorePlaced() const {
  const RestoreRequest* restore = FindRestore();
  return restore && restore->placed ? *restore->placed : std::string();
}
// The placed path, once set, takes precedence over the target asked for.
std::string CFileItem::GetRestoreDestination() const {
  const RestoreRequest* restore = FindRestore();
  if (!restore) return std::string();
  return restore->placed && !restore->placed->empty() ? *restore->placed : RestoreTarget(*restore);
}
CRestoreRequester CFileItem::GetRestoreRequester() const {
  const RestoreRequest* restore = FindRestore();
  return restore && restore->shared ? restore->shared->requester : CRestoreRequester{};
}

// Puts the file on the list that the top item holds while a backup search rests; no list means
// there is nothing to wake. A file changed twice is listed twice.
void CFileItem::WakeBackupSearch() {
  if (m_bIsDirectory || !m_pParent) return;
  CFileItem* root = m_pParent;
  while (root->m_pParent) root = root->m_pParent;
  if (!root->FindFolder() || !root->FindFolder()->woken) return;
  std::unique_ptr<ChildList>& woken = root->FindFolder()->woken;
  // A long list costs more than the search it saves: the search runs again instead.
  if (woken->size() >= kMaxWokenFiles) {
    // Dropping the list, not just emptying it, is the sign to search again; later calls then find
    // none and return.
    woken.reset();
    return;
  }
  // The list owns this reference, so a listed file outlives its removal from the tree.
  AddRef();
  woken->emplace_back(this);
}

// Zeros do not create an Extra. The line shows both values but is not marked here, so
// MergeVersions and ResetFailedCount call UpdateLine themselves.
void CFileItem::SetFailure(int32_t code, int32_t nativeError) {
  if (code == 0 && nativeError == 0 && !m_pExtra) return;
  Extra& extra = GetExtra();
  extra.failCode = code;
  extra.nativeError = nativeError;
  DropEmptyExtra();
}

void CFileItem::SetFailCounts(int32_t count, int32_t total) {
  if (count == 0 && total == 0 && !m_pExtra) return;
  Extra& extra = GetExtra();
  extra.failCount = count;
  extra.totalFailCount = total;
  DropEmptyExtra();
}

// A setter that sets a field to the value it holds leaves the line unchanged.
void CFileItem::SetSize(int64_t size) {
  // Compares with the adjusted size, as that is what gets stored; with the raw one, a size that
  // SaneSize alters would mark the line on each call.
  if (m_nSize == SaneSize(size)) return;
  m_nSize = SaneSize(size);
  UpdateLine();
}

void CFileItem::SetModTime(int64_t time) {
  if (m_nModTime == time) return;
  m_nModTime = time;
  UpdateLine();
}

void CFileItem::SetBackedUpSize(int64_t size) {
  if (m_nBackedUpSize == SaneSize(size)) return;
  m_nBackedUpSize = SaneSize(size);
  UpdateLine();
}

void CFileItem::SetStatus(int32_t status) {
  if (StatusValue() == status) return;
  // StoreState takes both values, because a status outside 0 to 3 moves the deleted flags to the
  // Extra as well.
  StoreState(status, DeletedValue());
  WakeBackupSearch();
  UpdateLine();
}

void CFileItem::SetDeletedFlags(int32_t flags) {
  if (DeletedValue() == flags) return;
  StoreState(StatusValue(), flags);
  WakeBackupSearch();
  UpdateLine();
}

void CFileItem::SetLastTime(int64_t time) {
  if (m_LastTime == time) return;
  m_LastTime = time;
  UpdateLine();
}

void CFileItem::SetInProgress(bool inProgress) {
  if (m_bInProgress == inProgress) return;
  m_bInProgress = inProgress;
  // A new run starts with no change noted.
  if (inProgress) m_bChangedInProgress = false;
  if (!inProgress && m_pExtra) {
    m_pExtra->jobId = qb::platform::GuidBytes{};
    DropEmptyExtra();
  }
  if (!inProgress) WakeBackupSearch();
  UpdateLine();
}

// The flag is not part of the line, so the line is not marked. Asking again wakes the search
// again.
void CFileItem::SetForceBackup(bool force) {
  m_bForceBackup = force;
  if (force) WakeBackupSearch();
}

void CFileItem::SetRestoreTarget(const std::string& target) {
  if (target.empty() && !FindRestore()) return;
  RestoreShares shares;
  RestoreRequest& restore = GetRestore();
  // The requester is kept: GetRestoreRequester returns a copy, which stays valid while the shared
  // part it came from is replaced.
  AssignRestore(restore, GetRestoreRequester(), target, shares);
}

void CFileItem::SetRestorePlaced(const std::string& placed) {
  // Clearing a path that is not there must not create a restore request.
  if (placed.empty() && (!FindRestore() || !FindRestore()->placed)) return;
  std::unique_ptr<std::string>& held = GetRestore().placed;
  if (placed.empty()) {
    held.reset();
  } else if (!held || *held != placed) {
    held = std::make_unique<std::string>(placed);
  } else {
    return;
  }
  // The placed path shows just in the restore fields, which are written while m_bRestore is set. A
  // line kept as read does not contain it and may stay.
  if (m_bRestore) m_bLineChanged = true;
}

void CFileItem::ResetFailedCount() {
  if (m_bIsDirectory) {
    for (const auto& child : GetChildren()) child->ResetFailedCount();
    return;
  }
  if (GetFailCount() != 0 && CatalogTraceOn(TB_INFO)) {
    tbdprintf(TB_INFO, "CFileItem::ResetFailedCount() was %d path=%s\n", GetFailCount(),
              GetFullPath().c_str());
  }
  // The count is not saved; the code and the error are.
  const bool lineChanges = GetFailCode() != 0 || GetNativeError() != 0;
  // The running count goes to 0, while the total is passed back in and survives.
  SetFailCounts(0, GetTotalFailCount());
  SetFailure(0, 0);
  WakeBackupSearch();
  if (lineChanges) UpdateLine();
}

// Adds to the list, parents before their subfolders, without the root. The pointers carry no
// reference, so they hold as long as the tree keeps the items.
void CFileItem::CollectFolders(std::vector<CFileItem*>& list) {
  if (!m_bIsDirectory) return;
  if (!m_bIsRoot) list.push_back(this);
  for (const auto& child : GetChildren()) child->CollectFolders(list);
}

void CFileItem::CollectFiles(std::vector<CFileItem*>& list) {
  if (!m_bIsDirectory) {
    list.push_back(this);
    return;
  }
  for (const auto& child : GetChildren()) child->CollectFiles(list);
}

int CFileItem::GetFolderPath(std::string& out) const {
  GetFullPath(out);
  if (!m_bIsDirectory) {
    std::string name;
    // Splits a copy, because out is both the source and the result.
    SplitPath(std::string(out), out, name);
  }
  return 0;
}

// One RestoreShares serves the whole walk, so files going to the same folder share one requester
// and folder text. count, bytes and kept are added to, not reset.
void CFileItem::MarkForRestore(const std::string& path, const std::string& target,
                               int64_t lastWriteTime, int32_t& count, int64_t& bytes,
                               const CRestoreRequester& requester, int32_t* kept, const FolderReach& mayReach) {
  RestoreShares shares;
  MarkForRestoreWith(path, target, lastWriteTime, count, bytes, requester, kept, mayReach, shares);
}

void CFileItem::MarkForRestoreWith(const std::string& path, const std::string& target, int64_t lastWriteTime,
                                   int32_t& count, int64_t& bytes, const CRestoreRequester& requester,
                                   int32_t* kept, const FolderReach& mayReach, RestoreShares& shares) {
  if (m_bIsDirectory) {
    for (const auto& child : GetChildren()) {
      child->MarkForRestoreWith(path, target, lastWriteTime, count, bytes, requester, kept, mayReach, shares);
    }
    return;
  }
  const std::string full = GetFullPath();
  // A closing "/" asks for everything below a folder; otherwise the path has to equal one file's
  // full path.
  const bool folder = !path.empty() && path.back() == '/';
  std::string to;
  if (!folder) {
    if (full != path) return;
    to = target;
  } else {
    if (!StartsWith(full, path)) return;
    // Equal target and path mean restoring in place.
    if (target == path) {
      to = full;
    } else {
      to = target;
      AddTrailingBackslash(to);
      // The chosen folder's own name is kept below the target: path "/home/u/docs/" with target
      // "/r/" sends "/home/u/docs/x/a.txt" to "/r/docs/x/a.txt". The path "/" has no name to keep,
      // so just its leading "/" is cut.
      to += path == "/" ? full.substr(1) : LastFolderComponent(path) + full.substr(path.size());
    }
  }
  // The test gets the file's folder with its "/"; an empty function sets no limit.
  if (mayReach && !mayReach(full.substr(0, full.rfind('/') + 1))) return;
  if (!CCatalogText::IsCleanAbsolutePath(to)) {
    tbdprintf(TB_ERROR, "CFileItem::MarkForRestore() ERROR - refusing target %s for path=%s\n",
              to.c_str(), full.c_str());
    return;
  }
  if (m_bRestore && FindRestore()) {
    const int32_t asked = GetRestoreRequester().uid;
    // A request by another known uid is not overwritten. A negative uid means that the requester
    // is unknown, and such a request may be replaced, as may the requester's own.
    if (asked >= 0 && asked != requester.uid) {
      tbdprintf(TB_WARN, "CFileItem::MarkForRestore() %s stays with the request of uid %d\n", full.c_str(), asked);
      if (kept) ++*kept;
      return;
    }
  }
  m_bRestore = true;
  m_bRestoreDone = false;
  // Set directly as well, because UpdateLine returns early for an item that is still loading.
  m_bLineChanged = true;
  RestoreRequest& restore = GetRestore();
  AssignRestore(restore, requester, to, shares);
  // A placed path belongs to the request being replaced.
  restore.placed.reset();
  // A folder request leaves alone the time that an earlier request stored.
  if (!folder) restore.lastWriteTime = lastWriteTime;
  ++count;
  bytes += m_nSize;
  UpdateLine();
}

// The clock is read just when the restore succeeded; otherwise the time is not used.
void CFileItem::ClearRestore(bool restored) { ClearRestore(restored, restored ? qb::platform::WallSeconds() : 0); }

// Ends the request whether it succeeded or not: the progress flag and job id go too, and
// m_LastTime becomes the given time or 0.
void CFileItem::ClearRestore(bool restored, int64_t now) {
  if (m_bRestore) m_bLineChanged = true;
  m_bRestore = false;
  m_bRestoreDone = restored;
  m_bInProgress = false;
  if (m_pExtra) m_pExtra->jobId = qb::platform::GuidBytes{};
  WakeBackupSearch();
  m_LastTime = restored ? now : 0;
  if (m_pExtra && m_pExtra->restore) {
    // The time asked for stays; the texts' memory goes.
    const int64_t lastWriteTime = m_pExtra->restore->lastWriteTime;
    // With no time to keep, the whole request is freed; otherwise an empty one remains to hold it.
    if (lastWriteTime == 0) {
      m_pExtra->restore.reset();
    } else {
      *m_pExtra->restore = RestoreRequest{};
      m_pExtra->restore->lastWriteTime = lastWriteTime;
    }
  }
  UpdateLine();
  // Comes after UpdateLine, which may free the kept line and so leave the Extra empty.
  DropEmptyExtra();
}
