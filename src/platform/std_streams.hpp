#pragma once
// Standard output and error as the program writes them.

namespace platform {

// Makes standard output and error carry exactly the bytes written to them,
// and a console show the UTF-8 text they carry as written. Called once at
// start, before anything is written. (Windows opens them in text mode, which
// writes each line feed as a carriage return and a line feed; they are put in
// binary mode, and a console they go to reads UTF-8 until the process ends.
// Elsewhere there is nothing to do.)
void write_streams_as_bytes();

}  // namespace platform
