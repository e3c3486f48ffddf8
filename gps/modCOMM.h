#pragma once
// Serial port access for up to four ports, numbered 1 to 4, on POSIX termios. Every failure
// is a status number and is recorded in the module's last-error record; nothing throws.

#include <QString>

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace modCOMM {

/// Opens and configures a port. `name` is "COM1".."COM4" (mapped to a device through the
/// settings file) or a device path; `settings` is "baud=4800 parity=N data=8 stop=1".
/// 0 on success, otherwise the recorded error number (-1: port in use, 9: bad port number).
int32_t CommOpen(int16_t port, const QString& name, const QString& settings);

/// Takes what is waiting at the port: the byte count, 0 when nothing waits, -1 on failure.
/// Lets the GUI process pending events first. One read of at most 1024 bytes (ReadCount);
/// only when it fills the buffer, further reads take the rest, and what arrives meanwhile,
/// up to 64 KiB or 50 ms in all, so that a receiver faster than one buffer a tick is read up
/// to its newest sentence.
int32_t CommRead(int16_t port, QString& text, int32_t size);

/// "Error (<number>): <source> - <message>" of the last recorded failure; returns the number.
int32_t CommGetError(QString& text);

/// Closes the port and marks its entry closed (a device that went away, or a change of port).
void CommClose(int16_t port);

/// True while the port's entry is marked open.
bool CommIsOpen(int16_t port);

/// Closes every port and clears the last error, as at process start (tests).
void CommReset();

/// The number of bytes waiting at an open port, -1 when it cannot be asked (tests watch a
/// queue fill with it; nothing is read or recorded).
int32_t CommBytesWaiting(int16_t port);

/// A platform message text as it is recorded: blanks (spaces) removed at both ends, any other
/// white space kept, the line break that system messages end with above all.
QString SystemMessageText(const char* text);

/// How many bytes a read asks for: 0 when nothing waits, else the larger of `waiting` and
/// `size`, never more than the 1024-byte buffer.
int32_t ReadCount(int32_t waiting, int32_t size);

/// The platform read CommRead makes (::read by default). Tests put a recorder or a failing
/// read in its place; nullptr restores ::read.
using ReadFunction = ssize_t (*)(int fd, void* buffer, size_t count);
void SetReadFunction(ReadFunction read);

} // namespace modCOMM
