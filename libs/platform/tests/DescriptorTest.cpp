#include "FolderTestSupport.h"
#include "Linux/HVDescriptor.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

// A socket whose peer is gone fails the write with EPIPE, even where SIGPIPE
// would end the process.
TEST(WriteAllTest, ASocketWhosePeerIsGoneFailsWithoutASignal)
{
    const std::string got = HV::Testing::inChild({}, [] {
        ::signal(SIGPIPE, SIG_DFL);
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            return std::string("<socketpair failed>");
        const HV::Descriptor ours(ends[0]);
        ::close(ends[1]);
        const bool written = HV::writeAll(ours.get(), "frame", 5);
        return std::string(written ? "written" : "failed") + (errno == EPIPE ? " EPIPE" : "");
    });
    EXPECT_EQ(got, "failed EPIPE");
}

} // namespace
