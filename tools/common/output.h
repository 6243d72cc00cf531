// What the tools write: every write to standard output checked, and the end of a run's output
// (the final flush, and at the process's end the close) checked too. A failed write (the reader
// of a pipe gone: EPIPE; a full disk: ENOSPC) is kept, the writes after it are skipped, and the
// run's end reports it once on standard error, "PROGRAM: write error: TEXT (error N)", and
// turns the exit status into 1: no tool exits 0 when its output was lost.
//
// A tool's entry routine (the one tests run in their own process) calls tool_output_begin with
// its name first and returns through tool_output_end; the program's main returns through
// tool_exit, which closes standard output. Writes to standard error are not checked (nothing is
// left to tell a failure on).
#pragma once

#include <cstddef>
#include <cstdio>

#if defined(__GNUC__)
#define TOOL_PRINTF(format_at, first_argument) __attribute__((format(printf, format_at, first_argument)))
#else
#define TOOL_PRINTF(format_at, first_argument)
#endif

// A run begins: no failure yet (the stream's error indicator cleared); messages name `program`.
void tool_output_begin(const char* program);

// printf and fprintf: to standard output, checked (a failure kept, later writes skipped). Other
// streams are written as they are (a usage text on standard error). The count written, or -1.
int tool_printf(const char* format, ...) TOOL_PRINTF(1, 2);
int tool_fprintf(FILE* stream, const char* format, ...) TOOL_PRINTF(2, 3);
// `size` bytes to `stream`, whole. Standard output's failure is kept as above; for any stream
// the result is 0, or the errno of the failure (ENOSPC, EPIPE, ...).
int tool_write(FILE* stream, const void* data, size_t size);
int tool_putc(int character);
// Flushes `stream`: 0 or the errno of the failure (kept, for standard output).
int tool_flush(FILE* stream);

// The errno of standard output's first failure in this run, 0 when none.
int tool_output_error();

// The run's end: standard output flushed; a failure of this run's output reported (once) and
// `status` made 1 when it was 0. The run's status.
int tool_output_end(int status);
// The process's end: standard output flushed and closed, checked as above. The exit status.
int tool_exit(int status);
