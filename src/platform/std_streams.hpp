#pragma once
// Standard output and error as the program writes them.

namespace platform {

// Makes standard output and error carry exactly the bytes written to them.
// Called once at start, before anything is written. (Windows opens them in
// text mode, which writes each line feed as a carriage return and a line
// feed; they are put in binary mode. Elsewhere there is nothing to do.)
void write_streams_as_bytes();

}  // namespace platform
