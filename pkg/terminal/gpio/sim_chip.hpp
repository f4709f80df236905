// A simulated GPIO chip whose lines are plain files, for tests, the simulated
// board and machines without GPIO hardware.
//
// In the chip's folder DIR, the level of line N is the text file DIR/N holding
// "0" or "1" (a trailing line feed or blanks are allowed).
//  - An input is read from its file at every read. A missing or empty file
//    reads 1, the idle level of the pulled-up inputs.
//  - Inputs have edge events: from the first Line::EdgeFd on, the line
//    watches the folder with inotify, and each change that names DIR/N (a write closed, a file renamed over it,
//    made or removed) is read at once; a level other than the last one seen
//    is one edge, stamped when it was read. Changes that follow each other
//    faster than the reader looks may merge: a level written and written
//    back before it was read is no edge.
//  - Requesting an output writes its initial level to its file ("0\n" or
//    "1\n", atomically by temporary file and rename).
//  - Every write to an output changes the digit of DIR/N in place, one byte
//    written at offset 0 of the file it keeps open (a reader sees the old
//    level or the new one, never a partial file; a file removed or replaced
//    from outside is written anew by temporary file and rename), and then
//    appends one line "UNIX_TIME_NS OFFSET VALUE" to DIR/events, in a single
//    write to the file it keeps open in append mode (opened again when it was
//    removed or replaced), so that another process can drive the sensor and
//    watch the relays with their timing. Any value other than 0 drives the
//    line high and is written as 1. Requests write no events.
//  - While the file DIR/N.fail exists, every write to output N fails with EIO
//    and changes nothing (a line fault, for tests and the simulated board).
//  - A line requested twice without a release fails with EBUSY and writing an
//    input fails with EPERM, as with the kernel.
#pragma once

#include <memory>
#include <string>

#include "pkg/terminal/gpio/line_io.hpp"

namespace tarsel::terminal::gpio {

// The file of the simulated chip that records output writes.
inline constexpr const char* kSimEventsFile = "events";
// Appended to a line's number: the file that makes its writes fail.
inline constexpr const char* kSimFailSuffix = ".fail";

// Opens a simulated chip in folder `dir`, creating the folder when missing.
helvox::Result<std::shared_ptr<Chip>> OpenSimChip(const std::string& dir);

}  // namespace tarsel::terminal::gpio
