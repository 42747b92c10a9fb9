#pragma once

#include <cstdio>
#include <string>

namespace clap_test {

// Sends file descriptor 2 into a temporary file until finish(), so what any
// layer (stdio, std::cerr, std::clog) wrote there can be compared.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();

    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Restores fd 2 and returns what reached it.
    std::string finish();

private:
    int saved_ = -1;
    std::FILE* file_ = nullptr;
};

}  // namespace clap_test
