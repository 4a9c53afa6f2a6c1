#pragma once

// libcurl, loaded on the first transfer rather than with the program: it and
// the libraries it needs would otherwise take some 4 MB of every engine's
// resident memory for a feature most engines never use.

#include <curl/curl.h>

#include <string>

namespace HV {

struct CurlLibrary {
    CURL* (*easyInit)() = nullptr;
    CURLcode (*easySetopt)(CURL*, CURLoption, ...) = nullptr;
    CURLcode (*easyPerform)(CURL*) = nullptr;
    CURLcode (*easyGetinfo)(CURL*, CURLINFO, ...) = nullptr;
    const char* (*easyStrerror)(CURLcode) = nullptr;
    void (*easyCleanup)(CURL*) = nullptr;

    // The library, loaded and globally initialised once; null when it cannot
    // be loaded, with the reason in error.
    static const CurlLibrary* load(std::string& error);
};

} // namespace HV
