// hv-raw-answer-engine: an engine's side of the service's pipes that answers
// each request frame with one frame holding the bytes of
// $HV_TEST_ENGINE_ANSWER as they are, what no real engine writes (text that
// is not UTF-8). Ends when its parent closes the pipes.

#include "HVAsyncAppStreamBuffer.h"
#include "HVAsyncParentProcessPipe.h"

#include <boost/asio/io_context.hpp>

#include <signal.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

int main()
{
    ::signal(SIGPIPE, SIG_IGN);
    boost::asio::io_context io;
    HV::Async::ParentProcessPipe pipe(io);
    pipe.onAppStreamError([&io]() { io.stop(); });

    const char* answer = std::getenv("HV_TEST_ENGINE_ANSWER");
    const std::vector<char> bytes = answer ? std::vector<char>(answer, answer + std::char_traits<char>::length(answer))
                                           : std::vector<char>{'{', '}'};
    std::function<void()> answerNext = [&]() {
        auto request = std::make_shared<HV::Async::AppStream::Buffer>();
        pipe.in()->asyncRead(request, [&, request]() {
            auto frame = std::make_shared<HV::Async::AppStream::Buffer>(bytes);
            pipe.out()->asyncWrite(frame, [frame]() {});
            answerNext();
        });
    };
    answerNext();
    io.run();
    return 0;
}
