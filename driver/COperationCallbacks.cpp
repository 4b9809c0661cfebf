/*
 * Turns file operations into change records in two halves: a pre-operation decides whether its
 * post-operation is needed, and the post-operation updates the open's context and may queue a
 * record. Creations, renames, end-of-file changes and set last-write times are queued from the
 * post-operation, whereas a write through an open with a context is at most noted there and left
 * for the close. Stream-file writes without a context are matched by FsContext, to a context
 * cached at close or else to a flag that a later close asks about. Each context obtained is
 * released or handed to the cache.
 */
#include "driver/COperationCallbacks.h"

#include "platform/FileAttributes.h"

namespace qb::driver {

using qb::platform::FilterCallbackData;
using qb::platform::FilterMajor;
using qb::platform::PreOpStatus;

namespace {
// Access that may change a superseded file: delete, write DAC, write owner, write
// attributes, write extended attributes, append, write.
constexpr uint32_t kWritingAccess = 0xD0116;
constexpr uint32_t kStatusObjectNameNotFound = 0xC0000034;
// Well within the settling time of the service's creations (more than three seconds), in 100 ns.
constexpr int64_t kCreationSettlingTime = 2 * 10000000;

// Low and High split a 64-bit value for 32-bit conversions: 0x1122334455667788 prints as 11223344
// and 55667788.
uint32_t Low(uint64_t value) { return static_cast<uint32_t>(value); }
uint32_t High(int64_t value) { return static_cast<uint32_t>(static_cast<uint64_t>(value) >> 32); }
}  // namespace

// Only references are kept, so the manager, settings, contexts, queue and debug output must
// outlive this object. The clock must count 100 ns units from the same origin as a context's
// CreationTime, since the two are subtracted.
COperationCallbacks::COperationCallbacks(qb::platform::FilterManager& manager, MonitorSettings& settings,
                                         CSmrContexts& contexts, CSmrQueue& queue, CDbgOut& dbg,
                                         std::function<int64_t()> now)
    : m_manager(manager),
      m_settings(settings),
      m_contexts(contexts),
      m_queue(queue),
      m_dbg(dbg),
      m_now(std::move(now)) {}

std::vector<qb::platform::FilterOperation> COperationCallbacks::Operations() {
  using std::placeholders::_1;
  using std::placeholders::_2;
  // The entries are bound to this object, which must outlive their use. Close has no
  // post-operation, so all its work is done in ClosePreOp.
  return {
      {FilterMajor::kCreate, std::bind(&COperationCallbacks::CreatePreOp, this, _1, _2),
       std::bind(&COperationCallbacks::CreatePostOp, this, _1, _2)},
      {FilterMajor::kClose, std::bind(&COperationCallbacks::ClosePreOp, this, _1, _2), nullptr},
      {FilterMajor::kWrite, std::bind(&COperationCallbacks::WritePreOp, this, _1, _2),
       std::bind(&COperationCallbacks::WritePostOp, this, _1, _2)},
      {FilterMajor::kSetInformation, std::bind(&COperationCallbacks::SetInfoPreOp, this, _1, _2),
       std::bind(&COperationCallbacks::SetInfoPostOp, this, _1, _2)},
  };
}

bool COperationCallbacks::IsProcessIgnored(const FilterCallbackData& data) const {
  for (const auto& entry : m_settings.ProcessIgnoreList) {
    const uint32_t pid = entry.load();
    // With 12, 0, 30 in the list only 12 is ignored. Entries are loaded one by one, so a check
    // made while the port thread replaces the list may see old and new ids mixed.
    if (pid == 0) return false;
    if (pid == static_cast<uint32_t>(data.requesterPid)) return true;
  }
  return false;
}

bool COperationCallbacks::IsCountedWrite(const SmrContext& context, int64_t now) const {
  // The first write of an open counts, later ones only when the interval has passed since the last
  // counted one. With an interval of 10000000 (one second), a write 9999999 units later is skipped
  // and one at 10000000 counts; an interval of 0 lets each later write count while the clock does
  // not run back.
  return !context.WriteSeen || now - context.LastReportTime >= m_settings.WriteReportInterval.load();
}

bool COperationCallbacks::CreatedMomentsAgo(const SmrContext& context) const {
  // The limit is 20000000 units, two seconds: a file created 1.5 seconds ago passes, one created 2
  // seconds ago does not. A CreationTime of 0 is taken as unknown and gives false.
  return context.Created && context.CreationTime != 0 && m_now() - context.CreationTime < kCreationSettlingTime;
}

PreOpStatus COperationCallbacks::CreatePreOp(FilterCallbackData& data, uintptr_t& completion) {
  if (Bypassed() || IsProcessIgnored(data)) return PreOpStatus::kSuccessNoCallback;
  completion = kCompletionNone;
  m_dbg.Print(kDbgVerbose, "###QBMonitor: CreatePreOp CreateOptions=0x%8.8x ", data.createOptions);
  if (data.createOptions & qb::platform::kFileDirectoryFile) {
    completion = kCompletionDirectoryCreate;
    return PreOpStatus::kSuccessWithCallback;
  }
  // The shift keeps the top byte, where the create disposition sits: 0x05000020 gives 5. A
  // superseding open without any writing access skips CreatePostOp, the only callback that calls
  // GetSmrContext with false; the others pass true and have to cope with nullptr.
  if ((data.createOptions >> 24) != qb::platform::kFileSupersede) return PreOpStatus::kSuccessWithCallback;
  return (data.desiredAccess & kWritingAccess) ? PreOpStatus::kSuccessWithCallback
                                               : PreOpStatus::kSuccessNoCallback;
}

void COperationCallbacks::CreatePostOp(FilterCallbackData& data, uintptr_t completion) {
  // The mode is tested again because the port thread may have switched to bypass since the
  // pre-operation. The ignore list is not: the pre-operation's decision stands.
  if (Bypassed()) return;
  m_dbg.Print(kDbgVerbose, "###QBMonitor: CreatePostOp() ");
  if (completion == kCompletionDirectoryCreate && data.information == qb::platform::kFileCreated) {
    m_dbg.Print(kDbgVerbose, "###QBMonitor: CreatePostOp() Detected Directory Create");
  }
  SmrContext* context = m_contexts.GetSmrContext(data, false);
  if (!context) return;
  if (data.information == qb::platform::kFileCreated) {
    // Created is kept for the close, where it rules out a deletion record and, for two seconds, a
    // write record.
    context->Created = true;
    m_queue.QueueSmr(*context, kSmrCreated);
  }
  // Nothing is queued for an overwrite here. WriteSeen lets ClosePreOp report it if the stream was
  // written too, and LastReportTime starts the interval in which further writes are not counted.
  if (data.information == qb::platform::kFileOverwritten) {
    context->Flags |= kSmrFlagOverwritten;
    context->WriteSeen = true;
    context->LastReportTime = m_now();
    context->WriteLength = kSmrWholeFileLength;
    context->WriteOffset = kSmrWholeFileOffset;
  }
  // Delete-on-close is treated like a delete disposition set later: ClosePreOp reports the
  // deletion unless this open created the file.
  if (data.createOptions & qb::platform::kFileDeleteOnClose) context->DeletePending = true;
  // The test spares building the printable name when verbose output is off.
  if (m_dbg.IsOn(kDbgVerbose)) {
    m_dbg.Print(kDbgVerbose,
                "###QBMonitor: CreatePostOp() FileObject %x Stat=%x Info=%x Attrib=%x CreateOpts=%x Filename: %s",
                context->FileObject, 0u, static_cast<uint32_t>(data.information), context->FileAttributes,
                data.createOptions, Printable(context->NameInfo.get()).c_str());
  }
  m_contexts.ReleaseSmrContext(context);
}

PreOpStatus COperationCallbacks::WritePreOp(FilterCallbackData& data, uintptr_t& completion) {
  if (Bypassed() || IsProcessIgnored(data)) return PreOpStatus::kSuccessNoCallback;
  m_dbg.Print(kDbgVerbose, "###QBMonitor: WritePreOp() ");
  SmrContext* context = m_contexts.GetSmrContext(data, true);
  const int64_t now = m_now();
  if (context) {
    // The answer is taken while the reference is held, as the context must not be read after its
    // release. An uncounted write needs no post-operation, since that would change nothing.
    const bool counted = IsCountedWrite(*context, now);
    m_contexts.ReleaseSmrContext(context);
    return counted ? PreOpStatus::kSynchronize : PreOpStatus::kSuccessNoCallback;
  }
  m_dbg.Print(kDbgVerbose, "###QBMonitor: WritePreOp() no context for FileObject %x FsContext %x StreamFile=%d",
              data.fileObject->Id(), Low(data.fileObject->FsContext()), data.fileObject->IsStreamFile() ? 1 : 0);
  if (data.fileObject->IsStreamFile()) {
    // Tells WritePostOp that the write came through a stream file, the one case it follows up
    // without a context.
    completion = kCompletionStreamWrite;
    return PreOpStatus::kSynchronize;
  }
  return PreOpStatus::kSuccessNoCallback;
}

void COperationCallbacks::WritePostOp(FilterCallbackData& data, uintptr_t completion) {
  const int64_t now = m_now();
  if (Bypassed()) return;
  const uint32_t length = data.writeLength;
  const int64_t offset = data.writeOffset;
  if (length == 0) {
    m_dbg.Print(kDbgVerbose, "###QBMonitor: WritePostOp() ZERO LENGTH WRITE - Skipping... FileObject %x FsContext=%x",
                data.fileObject->Id(), Low(data.fileObject->FsContext()));
    return;
  }
  SmrContext* context = m_contexts.GetSmrContext(data, true);
  if (context) {
    // Asked again with this call's own time, because the context may have changed since the
    // pre-operation. Only the position, length and time are noted; no record is queued, as
    // ClosePreOp does that.
    if (IsCountedWrite(*context, now)) {
      m_dbg.Print(kDbgVerbose, "###QBMonitor: WritePostOp() (first write) FileObject %x Offset=%x Len=%x",
                  data.fileObject->Id(), Low(static_cast<uint64_t>(offset)), length);
      context->WriteSeen = true;
      context->LastReportTime = now;
      context->WriteOffset = offset;
      context->WriteLength = length;
    }
    m_contexts.ReleaseSmrContext(context);
    return;
  }
  if (completion != kCompletionStreamWrite) return;
  // A context that ClosePreOp left in the cache for this stream is claimed here, so a write that
  // reaches the file after the close is still reported under the open that was closed. The
  // reference that comes with it is released after queueing.
  if (SmrContext* cached = m_contexts.GetLazyWriteSmr(data.fileObject->FsContext())) {
    m_dbg.Print(kDbgVerbose, "###QBMonitor: WritePostOp() (Lazy Write) FsContext %x Offset=%x Len=%x",
                Low(data.fileObject->FsContext()), Low(static_cast<uint64_t>(offset)), length);
    cached->Flags |= kSmrFlagLazyWrite;
    cached->WriteOffset = offset;
    cached->WriteLength = length;
    m_queue.QueueSmr(*cached, kSmrModified);
    m_contexts.ReleaseSmrContext(cached);
  } else {
    m_dbg.Print(kDbgVerbose, "###QBMonitor: WritePostOp() FLAGGING POSSIBLE MMIO WRITE FsContext %x Offset=%x Len=%x",
                Low(data.fileObject->FsContext()), Low(static_cast<uint64_t>(offset)), length);
    // No closed open is waiting for this write, so the stream is flagged instead; ClosePreOp finds
    // the flag through WasWriteSeenOnFile.
    m_contexts.FlagWriteOnFsContext(data.fileObject->FsContext());
  }
}

PreOpStatus COperationCallbacks::ClosePreOp(FilterCallbackData& data, uintptr_t&) {
  if (Bypassed() || IsProcessIgnored(data)) return PreOpStatus::kSuccessNoCallback;
  SmrContext* context = m_contexts.GetSmrContext(data, true);
  if (!context) {
    // The close of a stream file without a context ends the use of its FsContext as a key, so the
    // cache is told to let go of it.
    if (data.fileObject->IsStreamFile()) m_contexts.RemoveFsContextFromCache(data.fileObject->FsContext(), data.fileObject->HasSection());
    return PreOpStatus::kSuccessNoCallback;
  }
  m_dbg.Print(kDbgVerbose, "###QBMonitor: ClosePreOp() ");
  const bool directory = (context->FileAttributes & qb::platform::kAttrDirectory) != 0;
  // A file deleted through an open that did not create it is reported whether or not the
  // open wrote to it first; a deleted file then needs no record of its last write.
  const bool deleted = !context->Created && context->DeletePending;
  if (deleted) m_queue.QueueSmr(*context, kSmrDeleted);
  // Asked first, so that the stream leaves the ring in any case. The writes of the open that
  // created the file, closed soon after its creation, need no record.
  if (m_contexts.WasWriteSeenOnFile(data.fileObject->FsContext()) && context->WriteSeen && !directory && !deleted &&
      !CreatedMomentsAgo(*context)) {
    // These marker values replace the position of the last counted write. An open that wrote to a
    // flagged stream gets this record if it created the file five seconds ago, but not if it did
    // so one second ago.
    context->WriteLength = kSmrMappedWriteLength;
    context->WriteOffset = kSmrMappedWriteOffset;
    m_queue.QueueSmr(*context, kSmrModified);
  }
  m_dbg.Print(kDbgVerbose, "###QBMonitor: ClosePreOp() FileObject %x", data.fileObject->Id());
  m_dbg.Print(kDbgVerbose, "###QBMonitor: ClosePreOp() FileObject %x FsContext %x StreamFile=%d",
              data.fileObject->Id(), Low(data.fileObject->FsContext()), data.fileObject->IsStreamFile() ? 1 : 0);
  // An open that wrote nothing itself but whose file has a section may still have changed it
  // through a mapping, and such data can be written after the close. The context goes to the cache
  // together with this method's reference, so it is released only on the other path.
  if (!context->WriteSeen && !directory && data.fileObject->HasSection()) {
    m_contexts.AddSmrToLazyWriteCache(context);
  } else {
    m_contexts.ReleaseSmrContext(context);
  }
  return PreOpStatus::kSuccessNoCallback;
}

PreOpStatus COperationCallbacks::SetInfoPreOp(FilterCallbackData& data, uintptr_t& completion) {
  if (Bypassed() || IsProcessIgnored(data)) return PreOpStatus::kSuccessNoCallback;
  m_dbg.Print(kDbgVerbose, "###QBMonitor: SetInfoPreOp() SetInfoCode=%d", data.infoClass);
  PreOpStatus status = PreOpStatus::kSuccessNoCallback;
  if (data.infoClass == qb::platform::kFileDispositionInformation) {
    if (data.deleteFile) {
      completion = kCompletionDeleteSet;
      m_dbg.Print(kDbgVerbose, "###QBMonitor: SetInfoPreOp() Delete Detected ");
    } else {
      completion = kCompletionDeleteCleared;
      m_dbg.Print(kDbgVerbose, "###QBMonitor: SetInfoPreOp() Undelete Detected ");
    }
    // A disposition change asks for the post-operation even without a context; the other classes
    // do so only when a context is found below. Classes that set no completion value are told
    // apart in SetInfoPostOp by infoClass.
    status = PreOpStatus::kSynchronize;
  }
  if (SmrContext* context = m_contexts.GetSmrContext(data, true)) {
    if (data.infoClass == qb::platform::kFileRenameInformation) {
      completion = kCompletionRename;
      m_dbg.Print(kDbgVerbose, "###QBMonitor: SetInfoPreOp() rename detected ");
    } else if (data.infoClass == qb::platform::kFileLinkInformation) {
      completion = kCompletionHardLink;
      m_dbg.Print(kDbgVerbose, "###QBMonitor: SetInfoPreOp() HardLink detected ");
    }
    status = PreOpStatus::kSynchronize;
    m_contexts.ReleaseSmrContext(context);
  }
  return status;
}

void COperationCallbacks::SetInfoPostOp(FilterCallbackData& data, uintptr_t completion) {
  if (Bypassed()) return;
  SmrContext* context = m_contexts.GetSmrContext(data, true);
  if (!context) return;
  context->SetInfoClass = data.infoClass;
  m_dbg.Print(kDbgVerbose, "###QBMonitor: SetInfoPostOp() code=%d FileObject %x", data.infoClass, data.fileObject->Id());
  if (completion == kCompletionDeleteSet) context->DeletePending = true;
  if (completion == kCompletionDeleteCleared) context->DeletePending = false;
  if (completion == kCompletionRename || completion == kCompletionHardLink) {
    const bool hardLink = completion == kCompletionHardLink;
    // Asked after the operation: a renamed file then answers with its new name, while a hard link
    // leaves the file's own name alone and needs the destination name.
    qb::platform::FilterFileName name =
        hardLink ? m_manager.GetDestinationFileName(data) : m_manager.GetFileName(data);
    if (name) {
      context->DestNameInfo = std::move(name);
      if (m_dbg.IsOn(kDbgVerbose)) {
        m_dbg.Print(kDbgVerbose, "###QBMonitor: SetInfoPostOp() Rename Filename: %s HardLink=%d",
                    Printable(context->DestNameInfo.get()).c_str(), hardLink ? 1 : 0);
      }
    } else {
      m_dbg.Print(kDbgErrors, "###QBMonitor: SetInfoPostOp() FltGetFileNameInformation() FAILED stat=%x ",
                  kStatusObjectNameNotFound);
    }
    // A rename is queued even when the name lookup failed; a hard link only stores its name.
    if (!hardLink) m_queue.QueueSmr(*context, kSmrRenamed);
  } else if (completion == kCompletionNone && data.infoClass == qb::platform::kFileBasicInformation) {
    int64_t creation = 0;
    int64_t lastWrite = 0;
    if (m_contexts.GetAttributes(*data.fileObject, &context->NewAttributes, &creation, nullptr, &lastWrite, nullptr)) {
      // The comparison is with the times held in the context, which are not updated here, so a
      // second change is again measured against the same old values. Flags already set stay set.
      if (creation != context->CreationTime) {
        context->Flags |= kSmrFlagCreationTimeChanged;
        m_dbg.Print(kDbgVerbose, "###QBMonitor: SetInfoPostOp() CreateTime CHANGED old=%8.8x%8.8x new=%8.8x%8.8x",
                    High(context->CreationTime), Low(static_cast<uint64_t>(context->CreationTime)), High(creation),
                    Low(static_cast<uint64_t>(creation)));
      }
      if (lastWrite != context->LastWriteTime) {
        context->Flags |= kSmrFlagLastWriteTimeChanged;
        m_dbg.Print(kDbgVerbose,
                    "###QBMonitor: SetInfoPostOp() LastWriteTime CHANGED old=%8.8x%8.8x new=%8.8x%8.8x",
                    High(context->LastWriteTime), Low(static_cast<uint64_t>(context->LastWriteTime)),
                    High(lastWrite), Low(static_cast<uint64_t>(lastWrite)));
      }
    }
    // A last-write time set is a change of the file the service must hear of now, whichever
    // way it moved; the attributes alone are none.
    if (data.lastWriteTime != 0 && !(context->FileAttributes & qb::platform::kAttrDirectory) &&
        !CreatedMomentsAgo(*context)) {
      // Set here as well, since the comparison above leaves the flag clear when the new time
      // equals the old one or the attributes could not be read.
      context->Flags |= kSmrFlagLastWriteTimeChanged;
      m_queue.QueueSmr(*context, kSmrAttributesChanged);
    }
  } else if (completion == kCompletionNone && data.infoClass == qb::platform::kFileEndOfFileInformation) {
    const int64_t now = m_now();
    // Shares its interval with WritePostOp: a size change soon after a counted write is not
    // reported separately. Unlike a write, a counted one is queued at once.
    if (IsCountedWrite(*context, now)) {
      m_dbg.Print(kDbgVerbose, "###QBMonitor: SetInfoPostOp() (EOF Information) FileObject %x", data.fileObject->Id());
      context->WriteSeen = true;
      context->LastReportTime = now;
      context->WriteLength = kSmrWholeFileLength;
      context->WriteOffset = kSmrWholeFileOffset;
      m_queue.QueueSmr(*context, kSmrModified);
    }
  } else if (completion == kCompletionNone) {
    m_dbg.Print(kDbgVerbose, "###QBMonitor: SetInfoPostOp() Unhandled Type :%d", data.infoClass);
  }
  m_contexts.ReleaseSmrContext(context);
}

}  // namespace qb::driver
