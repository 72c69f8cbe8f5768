// Thin wrappers over the operating system: descriptors, advisory record
// locks, clocks, the process name, and the conversion of a failed system or
// PC/SC call into a status code (the raw value is kept as the calling thread's
// error information 1).
#pragma once

#include <cstddef>
#include <cstdint>

// Descriptors are plain file descriptors. Descriptor 0 is a valid file, so
// "no open file" is VX_NO_FILE throughout the module.
constexpr int VX_NO_FILE = -1;

// Closes fd; a negative fd is ignored. 0 or -1.
int std_close(int fd);
// Moves to the absolute offset; the new offset or -1.
long std_seek(int fd, long offset);
// The system read / write: the byte count or -1.
long std_read(int fd, void* buffer, size_t length);
long std_write(int fd, const void* buffer, size_t length);
// The file's size, found by moving to its end; the previous position is
// restored. -1 on failure.
long std_getFileSize(int fd);
// Cuts the file at the current position: 0 or -1.
int std_setFileSize(int fd);
// Removes the file: 0, or the system error number.
int std_delete(const char* path);
// Exclusive advisory record lock on byte 0, waiting until it is granted; 0 or
// -1. It excludes other processes, not other threads of this process, and is
// released when the process closes any descriptor of the file.
int std_lock(int fd);
// Releases the record lock on byte 0 without waiting: 0 or -1.
int std_unlock(int fd);

// Milliseconds since 1970-01-01 00:00 UTC.
int64_t std_timer_ms();
// std_timer_ms plus the local time zone's current offset from UTC.
int64_t std_local_time_ms();
// Milliseconds since the system started (time of day minus boot time).
int64_t std_since_boot_ms();

// Buffer size that getCurrentProcessName needs at least.
constexpr size_t VX_PROCESS_NAME_MIN = 17;
// Writes the kernel's short name of the process (at most 16 characters,
// terminated); "unknown" when it cannot be read. buffer holds at least
// VX_PROCESS_NAME_MIN bytes.
void getCurrentProcessName(char* buffer);

// A non-negative 31-bit pseudo-random number from the module's own generator
// (thread-safe, seeded from the system source; never the C library's rand,
// whose sequence belongs to the application). Not for secrets.
int std_rand();

// Remote-desktop queries: always 0 on this platform.
int isRDP();
int lsassServerRDP();

// Converts the calling thread's errno into a status code; a non-zero errno is
// stored as error information 1.
unsigned long convertErrorLibC();
// Converts a PC/SC result (its low 32 bits) into a status code; a non-zero
// result is stored as error information 1.
unsigned long convertErrorScard(long rv);
