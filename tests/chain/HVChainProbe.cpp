// Links every third-party library the suite uses and touches each once.
#include <boost/asio/io_context.hpp>
#include <boost/filesystem.hpp>
#include <curl/curl.h>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>
#include <openssl/ssl.h>
#include <pjsua-lib/pjsua.h>
#include <pjlib.h>
#include <pulse/version.h>
#include <systemd/sd-login.h>
#include <zlib.h>

#include <cstdio>

int main()
{
    // Each failed step returns its own code, 1 to 6, so the exit status shows which library
    // failed.
    if (pj_init() != PJ_SUCCESS)
        return 1;
    // A compile-time setting of the pjsua build the suite expects.
    if (PJSUA_MAX_CALLS != 10)
        return 2;
    pj_shutdown();

    boost::asio::io_context io;
    // Returns at once, since no work is queued.
    io.run();
    if (boost::filesystem::current_path().empty())
        return 3;

    log4cplus::Initializer logging;
    log4cplus::Logger::getInstance("probe");

    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        return 4;
    curl_global_cleanup();

    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    if (!ctx)
        return 5;
    SSL_CTX_free(ctx);

    if (!zlibVersion() || !pa_get_library_version())
        return 6;

    char* session = nullptr;
    // The result is ignored; if the call fails, session stays null and free(nullptr) does nothing.
    sd_pid_get_session(0, &session); // may fail outside a logind session
    free(session);

    std::puts("ok");
    return 0;
}
