// The soft slot engine `softSlots` (declared in PKCS11/pkcs.h): numbered slots
// that each name one software token file through a record in the common
// configuration file (group "SoftwarvIvizus", instance "slot%d", keys
// "FileName", "Serial", "Emulate"), so every process sees the same files in
// the same slots.
//
// Between Lock and Unlock the slot's token file is open and holds an
// exclusive open-file-description lock on byte 0. Those locks belong to the
// open file, not the process: they exclude other processes (including their
// classic record locks on the same byte) and other opens of the file in this
// process, and they are not lost when another descriptor of the file closes.
//
// Slot record words (PkcsSlot::data) used by this engine:
//   data[0]  descriptor of the open token file plus one (0: no open file;
//            descriptor 0 is a valid file)
//   data[1]  the plug-in serial seen by this slot (0: none yet)
//   data[2]  the path the open file was opened from (heap copy, or 0)
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>

struct PkcsSlot;

// Size of a soft slot's file name field (the path and its terminator).
constexpr uint32_t SOFT_SLOT_NAME_SIZE = 260;
// Longest path a slot record can hold: a property string has at most 255
// characters.
constexpr uint32_t SOFT_SLOT_PATH_MAX = 255;

// One soft slot's record.
struct SoftSlotData {
  char fileName[SOFT_SLOT_NAME_SIZE];  // token file path, empty: no file
  int32_t serial;                      // plug-in serial, 0: no file
  uint32_t emulate;                    // the slot stands in for the virtual reader
  uint32_t preview;                    // the record exists only in this process
};
static_assert(sizeof(SoftSlotData) == 272, "a soft slot record is 272 bytes");

// Reads slot `index`'s record: the in-memory preview record when there is one,
// else the common file's keys. The serial is read when the file name is set or
// readSerialAlways; a serial of 0 or a failed read gives 1.
void getSlotData_raw(uint32_t index, SoftSlotData* data, int readSerialAlways) noexcept;

// Plugs the token file `path` into slot `index` (preview: only in this
// process's memory). CKR_FUNCTION_FAILED for an occupied slot or a bad index,
// CKR_ARGUMENTS_BAD for a path the record cannot hold.
CK_RV softSlotPlugIn(uint32_t index, uint32_t preview, const char* path) noexcept;
// Empties slot `index`; with doDelete also deletes its file (CKR_OK only when
// the file was deleted).
CK_RV softSlotPlugOut(uint32_t index, uint32_t doDelete) noexcept;

// Whether the caller may write the file (root, or stat fails, or the owner,
// group or other write bit that applies to the effective ids) and make files
// in its folder (where its journal goes); never on a read-only mount.
bool hasWriteAccessToFile(const char* path) noexcept;
// The folder that holds path ("." for a bare name, "/" for a name in the
// root), into dir of size bytes; false when it does not fit.
bool softFolderOf(const char* path, char* dir, size_t size) noexcept;
// Syncs the folder holding path, so that a name made or removed in it is
// durable. False (errno set) when the folder cannot be opened or synced; a
// file system that cannot sync a folder counts as synced.
bool softSyncFolder(const char* path) noexcept;
// Whether the path's extension (after the last '.') is in the comma list
// (exact, case-sensitive).
bool hasSoftwarvIvizuExtension(const char* path, const char* list) noexcept;

// Opens path read-write (create 1: created with mode 0600 when missing).
// On failure *fd is VX_NO_FILE and the result is convertErrorLibC's.
CK_RV openFile(const char* path, int* fd, int create) noexcept;
// Seeks, writes all bytes and syncs: CKR_OK or CKR_DEVICE_ERROR.
CK_RV vxWriteFile(int fd, CK_ULONG offset, const void* buffer, CK_ULONG length) noexcept;
// Overwrites the whole file twice with random bytes (each pass synced).
// CKR_DEVICE_ERROR for an empty file or one whose size cannot be found.
CK_RV softCleanFile(int fd) noexcept;
// Opens, locks, cleans, unlocks and closes the file; a journal beside it is
// wiped and removed too, and the folder synced.
CK_RV softTokenCleanFile(const char* path) noexcept;

// The exclusive open-file-description lock on byte 0 (waiting until it is
// granted) and its release: 0 or -1.
int softFileLock(int fd) noexcept;
int softFileUnlock(int fd) noexcept;

// The open token file of a locked soft slot, VX_NO_FILE when none.
int softSlotDescriptor(const PkcsSlot* slot) noexcept;
// The path that file was opened from (null when none). Valid until Unlock.
const char* softSlotOpenFileName(const PkcsSlot* slot) noexcept;

// ---- Test seams ----------------------------------------------------------

namespace vx::seam {

// The system steps of the engine's file work.
enum class SoftFileStep { Open, Seek, Read, Write, Sync, Truncate, Size, Lock, Delete };
// Called before each step with the descriptor (-1 for Open and Delete); a
// non-zero result is taken as that step's errno and the step fails without
// being made. Null (the default): no injected failures.
using SoftFileFaultFn = int (*)(SoftFileStep step, int fd);
extern SoftFileFaultFn softFileFault;
// Replaces the pauses of plug-out (200 ms) and of the delete retries (100 ms)
// with calls of this function (milliseconds). Null: real pauses.
extern void (*softSlotSleep)(unsigned ms);

}  // namespace vx::seam
