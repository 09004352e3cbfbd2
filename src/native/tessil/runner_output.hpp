// The run driver's JSON output file.
#pragma once

#include <optional>
#include <string>

#include "tessil/runner_support.hpp"

namespace tessil::runner {

// The bytes the system is given for `path` (text, bytes or a path object), or nothing when it
// holds a NUL byte: the system would read the name only up to it, and the file at the shorter
// name be written.  Raises as os.fsencode does for a name that does not encode.
std::optional<std::string> system_name(const py::object& path);

// Writes `value` to `path` as JSON that strict readers accept: non-finite numbers become null,
// numpy scalars and arrays plain numbers and lists.
//
// The file is written whole or not at all: the text goes to a new file beside the final target
// of `path` (a symbolic link keeps its place), made the equal of the file it replaces before
// anything is written (its owner, group, extended attributes with the access list among them,
// and permission bits; a new file gets what a plain open gives it), which is flushed to the disk
// and then replaces it in one step.  The new file is removed on any error or exception that ends
// the write, and also when a signal from outside the process ends it at its default action
// (SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, SIGXCPU, ...).  A file the caller may not write is
// refused as a plain open refuses it, and keeps its content; a name with a NUL byte is refused
// with ValueError, as open refuses it.
//
// Everything else is written in place, as a plain open(path, "w") writes it: a path that is not
// a regular file (a named pipe, a device), a file with other hard links, and a file beside which
// no new file can be made as its equal (a folder the caller may not write, a name too long to
// extend, an owner, group or extended attribute the caller cannot give).  Errors name `path` as
// given.
void write_json(const py::object& path, const py::object& value);

}  // namespace tessil::runner
