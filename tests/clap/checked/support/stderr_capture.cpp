/*
 * Sends file descriptor 2 into a temporary file from construction until finish. finish puts the
 * saved descriptor back and returns all text written meanwhile; the destructor calls it if a test
 * did not.
 */
#include "stderr_capture.h"

#include <unistd.h>

#include <iostream>

namespace clap_test {

namespace {
void flushAll() {
    std::cerr.flush();
    std::clog.flush();
    std::fflush(stderr);
}
}  // namespace

StderrCapture::StderrCapture() {
    // Flushing first keeps earlier buffered text out of the capture.
    flushAll();
    file_ = std::tmpfile();
    saved_ = dup(2);
    dup2(fileno(file_), 2);
}

StderrCapture::~StderrCapture() { finish(); }

std::string StderrCapture::finish() {
    // A second finish returns empty.
    if (saved_ < 0)
        return {};
    flushAll();
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
    std::string text;
    std::rewind(file_);
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0)
        text.append(buffer, n);
    std::fclose(file_);
    file_ = nullptr;
    return text;
}

}  // namespace clap_test
