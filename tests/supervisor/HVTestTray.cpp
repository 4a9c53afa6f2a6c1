// hv-test-tray: the tray's side of the supervisor's pipes while the tests do
// not run the real tray: opens the three pipes its parent made, writes the
// frames of $HV_TEST_TRAY_FRAMES (one payload a line) on its output, and ends
// with exit code 0 when its parent closes the pipes (with HV_TEST_TRAY_STUBBORN
// set it runs on until it is killed).

#include "HVAsyncAppStreamBuffer.h"
#include "HVAsyncParentProcessPipe.h"

#include <boost/asio/io_context.hpp>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

int main()
{
    ::signal(SIGPIPE, SIG_IGN);
    boost::asio::io_context io;
    HV::Async::ParentProcessPipe pipe(io);
    pipe.onAppStreamError([&io]() { io.stop(); });

    if (const char* frames = std::getenv("HV_TEST_TRAY_FRAMES")) {
        std::istringstream lines(frames);
        std::string line;
        while (std::getline(lines, line)) {
            auto frame = std::make_shared<HV::Async::AppStream::Buffer>(std::vector<char>(line.begin(), line.end()));
            pipe.out()->asyncWrite(frame, [frame]() {});
        }
    }
    // The parent never writes: the read ends when it closes the pipe.
    auto input = std::make_shared<HV::Async::AppStream::Buffer>();
    pipe.in()->asyncRead(input, [input]() {});
    io.run();
    if (std::getenv("HV_TEST_TRAY_STUBBORN")) {
        for (;;)
            ::pause();
    }
    return 0;
}
