// hv-test-tray: the tray's side of the supervisor's pipes while the tests do
// not run the real tray: opens the three pipes its parent made, writes the
// frames of $HV_TEST_TRAY_FRAMES (one payload a line) on its output, and ends
// with exit code 0 when its parent closes the pipes (with HV_TEST_TRAY_STUBBORN
// set it runs on until it is killed). With HV_TEST_TRAY_LEAVE it closes its
// pipes itself once its frames are written, then ends with exit code 0 that
// many milliseconds later, or never ("hang").

#include "HVAsyncAppStreamBuffer.h"
#include "HVAsyncParentProcessPipe.h"

#include <boost/asio/io_context.hpp>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

int main()
{
    ::signal(SIGPIPE, SIG_IGN);
    boost::asio::io_context io;
    HV::Async::ParentProcessPipe pipe(io);
    pipe.onAppStreamError([&io]() { io.stop(); });

    std::vector<std::string> lines;
    if (const char* frames = std::getenv("HV_TEST_TRAY_FRAMES")) {
        std::istringstream text(frames);
        for (std::string line; std::getline(text, line);)
            lines.push_back(line);
    }
    const char* leave = std::getenv("HV_TEST_TRAY_LEAVE");
    std::size_t written = 0;
    for (const std::string& line : lines) {
        auto frame = std::make_shared<HV::Async::AppStream::Buffer>(std::vector<char>(line.begin(), line.end()));
        pipe.out()->asyncWrite(frame, [&, frame]() {
            if (++written == lines.size() && leave)
                io.stop();
        });
    }
    if (leave) {
        if (!lines.empty())
            io.run();
        pipe.in()->close();
        pipe.out()->close();
        pipe.error()->close();
        if (std::string(leave) == "hang") {
            for (;;)
                ::pause();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(leave)));
        return 0;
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
