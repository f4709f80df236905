// The USB port path of a serial port, read from sysfs.
#pragma once

#include <string>

#include "helvox/pkg/core/errors.hpp"

namespace tarsel::terminal::tty {

// The end of a file reached before anything was read.
extern const helvox::Error ErrEOF;  // "EOF"

// The "devpath" attribute (such as 1.2) of the USB device that the port
// `port_name` (a device node such as /dev/ttyACM0) belongs to, found below
// `sysfs_root`. Empty, without error, when the port is neither a USB
// communication-class port nor behind a USB-to-serial converter, or when the
// attribute is missing.
helvox::Result<std::string> GetDevPath(const std::string& sysfs_root, const std::string& port_name);

// The first line of `file` without its line end (LF or CR LF), read through a
// 4096-byte buffer. A missing file gives the empty text and no error; an empty
// file gives ErrEOF.
helvox::Result<std::string> ReadLine(const std::string& file);

}  // namespace tarsel::terminal::tty
