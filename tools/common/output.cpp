/*
 * Checks every write to standard output, keeps its first failure, skips the writes after it, and
 * reports it once at the end of the run. The functions share the file-level state, so a run calls
 * tool_output_begin first, then writes, then ends through tool_output_end or tool_exit. Writes to
 * other streams pass through unchecked.
 */
#include "tools/common/output.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>

namespace {

// The run's state: its program's name and standard output's first failure. The tools are
// single-threaded.
std::string program_name = "tool";
int first_error = 0;
bool reported = false;

// Keeps standard output's first failure: its errno, else EIO (a stream that failed without
// one).
void keep(int error) {
    // Only the first failure is kept; later ones leave it unchanged.
    if (first_error == 0) {
        first_error = error != 0 ? error : EIO;
    }
}

// True only for standard output after a kept failure, so other streams are always written.
bool failed(FILE* stream) {
    return stream == stdout && first_error != 0;
}

}  // namespace

void tool_output_begin(const char* program) {
    program_name = program != nullptr ? program : "tool";
    first_error = 0;
    reported = false;
    // Clears a previous run's error indicator, which would otherwise fail the first ferror check.
    std::clearerr(stdout);
}

namespace {

int vprint(FILE* stream, const char* format, va_list arguments) {
    if (failed(stream)) {
        return -1;
    }
    // Reset so that an errno left by earlier code is not taken as this write's failure.
    errno = 0;
    int n = std::vfprintf(stream, format, arguments);
    if (stream == stdout && (n < 0 || std::ferror(stdout))) {
        keep(errno);
        return -1;
    }
    return n;
}

}  // namespace

int tool_printf(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    int n = vprint(stdout, format, arguments);
    va_end(arguments);
    return n;
}

int tool_fprintf(FILE* stream, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    int n = vprint(stream, format, arguments);
    va_end(arguments);
    return n;
}

int tool_write(FILE* stream, const void* data, size_t size) {
    if (failed(stream)) {
        return first_error;
    }
    errno = 0;
    // A zero size writes nothing and returns 0. ferror also catches a failure left on the stream
    // by earlier buffered writes.
    if (size != 0 && (std::fwrite(data, 1, size, stream) != size || std::ferror(stream))) {
        int error = errno != 0 ? errno : EIO;
        if (stream == stdout) {
            keep(error);
        }
        return error;
    }
    return 0;
}

int tool_putc(int character) {
    unsigned char byte = (unsigned char)character;
    return tool_write(stdout, &byte, 1);
}

int tool_flush(FILE* stream) {
    if (failed(stream)) {
        return first_error;
    }
    errno = 0;
    if (std::fflush(stream) != 0 || std::ferror(stream)) {
        int error = errno != 0 ? errno : EIO;
        if (stream == stdout) {
            keep(error);
        }
        return error;
    }
    return 0;
}

int tool_output_error() {
    return first_error;
}

namespace {

// Reports this run's failure once: the status of a run that lost its output.
int report(int status) {
    if (first_error == 0 || reported) {
        return status;
    }
    // With EPIPE kept and status 0, this prints once and returns 1; a nonzero status such as 2 is
    // kept.
    reported = true;
    std::fprintf(stderr, "%s: write error: %s (error %d)\n", program_name.c_str(), std::strerror(first_error),
                 first_error);
    std::fflush(stderr);
    return status == 0 ? 1 : status;
}

}  // namespace

int tool_output_end(int status) {
    tool_flush(stdout);
    return report(status);
}

int tool_exit(int status) {
    status = tool_output_end(status);
    // The close runs only when nothing failed yet, so it reports a failure that the close itself
    // reveals.
    if (first_error == 0) {
        errno = 0;
        if (std::fclose(stdout) != 0) {
            keep(errno);
            status = report(status);
        }
    }
    return status;
}
