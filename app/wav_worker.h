// WAV-to-MP3 worker: a background thread that looks at one directory
// periodically and gives every WAV file there an MP3 twin by running the
// external converter. One worker is current at a time; starting it on a
// directory replaces the previous worker.
#pragma once

// Stops the current worker, if any (without waiting for it), and starts a
// new one on dir (no trailing separator needed). The first scan begins at
// once. Returns 1, or 0 when dir is null or the thread cannot start.
int wav_worker_start(const char16_t *dir);
int wav_worker_start_utf8(const char *dir);
// Stops every worker, ends a converter still running (its partial output is
// removed) and joins their threads.
void wav_worker_stop_all();

// Pause between the end of one scan and the next, in milliseconds
// (default 60000). Takes effect at the next pause.
void wav_worker_set_period(int ms);
// The converter program: a path, or a bare name looked up beside the
// executable, then on PATH. Null or empty restores "ffmpeg".
void wav_worker_set_converter(const char *program);

// Scans finished by the current worker (0 when there is none).
long wav_worker_passes();
// Worker threads that have not ended yet, current and replaced ones.
int wav_worker_live();
