// Layout of a fuzz_upload input, shared by the target and the corpus maker.
//
//   byte 0        bits 0-2: k, the number of chunk sizes (0..7)
//                 bit 3:    the save root is given with a trailing '/'
//                 bits 4-6: f; f != 0 makes every f-th file write fail
//   bytes 1..2k   k little-endian 16-bit chunk sizes; 0 means "the rest"
//   the rest      the byte stream of one upload connection
//
// The stream is cut into chunks of the given sizes, in turn; with k = 0 it
// is one chunk. No chunk is longer than the connection's receive buffer.
#pragma once

#define UPLOAD_FLAG_COUNT_MASK 0x07
#define UPLOAD_FLAG_ROOT_SLASH 0x08
#define UPLOAD_FLAG_FAULT_SHIFT 4
#define UPLOAD_FLAG_FAULT_MASK 0x07
#define UPLOAD_MAX_CHUNK 102400

// Where the target keeps its save root (a sibling "outside" directory is the
// sentinel), on tmpfs when there is one. Seeds with absolute names point
// into it. QD_FUZZ_UPLOAD_DIR overrides it; a second instance running at
// once falls back to a private directory.
#define UPLOAD_DEFAULT_BASE "/dev/shm/qd-fuzz-upload"
#define UPLOAD_FALLBACK_BASE "/tmp/qd-fuzz-upload"
#define UPLOAD_ROOT_NAME "root"
#define UPLOAD_OUTSIDE_NAME "outside"
