/*
 * Runs a baresip instance as a test SIP peer and drives it through its TCP control module. start()
 * retries startOnce() within one deadline. startOnce picks free loopback ports, writes config,
 * accounts and contacts into a fresh temporary folder, and launches baresip. It then waits until
 * both ports are bound and, when a registrar is set, until the registration's outcome appears in
 * the log. command() sends one JSON request framed as a netstring and reads netstrings until the
 * reply, skipping event messages that share the connection.
 */
#include "HVTestBaresip.h"

#include "HVTestFiles.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>

namespace HV::Test {
namespace {

std::string jsonString(const std::string& value)
{
    std::string out = "\"";
    for (unsigned char c : value) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// A connected TCP socket to 127.0.0.1:port, closed with the object.
class Connection {
public:
    explicit Connection(std::uint16_t port)
    {
        // When socket or connect fails, fd_ ends as -1, which callers check instead of catching an
        // exception.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Connection()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

bool sendAll(int fd, const std::string& data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE in the test
        // process. EINTR is retried.
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno != EINTR)
            return false;
        if (n > 0)
            done += static_cast<std::size_t>(n);
    }
    return true;
}

// Takes one netstring ("<length>:<payload>,") off the front of `buffer`.
enum class Take { Done, NeedMore, Bad };
Take takeNetstring(std::string& buffer, std::string& payload)
{
    auto colon = buffer.find(':');
    // Ten digits is the longest accepted length prefix. More bytes than that with no colon can
    // never become valid, while shorter text may still be arriving.
    if (colon == std::string::npos)
        return buffer.size() > 10 ? Take::Bad : Take::NeedMore;
    // The prefix must be 1 to 10 characters, all digits: the first non-digit has to be the colon
    // itself.
    if (colon == 0 || colon > 10 || buffer.find_first_not_of("0123456789") != colon)
        return Take::Bad;
    std::size_t length = std::stoul(buffer.substr(0, colon));
    // Needs the prefix, the colon, the payload and the comma: "5:hello," is 1 + 1 + 5 + 1 = 8
    // bytes.
    if (buffer.size() < colon + 1 + length + 1)
        return Take::NeedMore;
    // A correct length that is not followed by a comma means the framing is lost.
    if (buffer[colon + 1 + length] != ',')
        return Take::Bad;
    payload = buffer.substr(colon + 1, length);
    // Erases the consumed netstring so the next one starts at the front of buffer.
    buffer.erase(0, colon + 1 + length + 1);
    return Take::Done;
}

// The first whole line (ended by a newline) of `text` that holds `needle`.
std::optional<std::string> completeLine(std::string_view text, const std::string& needle)
{
    // Only the first occurrence is looked at. If its line has no newline yet, the result is empty,
    // so a line still being written is never returned.
    auto at = text.find(needle);
    if (at == std::string_view::npos)
        return std::nullopt;
    auto end = text.find('\n', at);
    if (end == std::string_view::npos)
        return std::nullopt;
    // The newline before the match marks the line's start; with none, the line starts at the
    // beginning of text.
    auto begin = text.rfind('\n', at);
    begin = begin == std::string_view::npos ? 0 : begin + 1;
    return std::string(text.substr(begin, end - begin));
}

} // namespace

Baresip::Baresip(BaresipOptions options) : options_(std::move(options)) {}

Baresip::~Baresip()
{
    stop();
}

std::string Baresip::contactUri() const
{
    // Uses the loopback address baresip listens on, not the account's domain.
    return "sip:" + options_.account.user + "@127.0.0.1:" + std::to_string(sipPort_);
}

std::string Baresip::recordingsDir() const
{
    // Empty before the first start attempt, because startOnce creates the folder.
    return folder_ ? folder_->file("recordings") : std::string();
}

::testing::AssertionResult Baresip::start(std::chrono::milliseconds timeout)
{
    if (process_.pid() != 0)
        return ::testing::AssertionFailure() << "baresip already started";
    auto deadline = deadlineAfter(timeout);
    // The deadline is computed once and captured by reference, so retries share it instead of each
    // getting a fresh timeout.
    return retryWhileExitingEarly(process_, deadline, [&] { return startOnce(deadline); });
}

::testing::AssertionResult Baresip::startOnce(Clock::time_point deadline)
{
    // Each attempt gets a new folder object, which replaces the previous attempt's.
    folder_ = std::make_unique<TempDir>("hv-baresip");
    sipPort_ = freeLoopbackPort({{Transport::Udp, 0}, {Transport::Tcp, 0}, {Transport::Tcp, 1}});
    // Draws again until the control port is neither sipPort_ nor sipPort_ + 1, which the line
    // above asks for. A zero port ends the loop and fails below.
    do
        controlPort_ = freeLoopbackPort(Transport::Tcp);
    while (controlPort_ && controlPort_ >= sipPort_ && controlPort_ <= sipPort_ + 1);
    if (!sipPort_ || !controlPort_)
        return ::testing::AssertionFailure() << "no free loopback port for baresip";

    std::ostringstream config;
    // Outgoing audio is a sine at toneHz from ausine, at 48 kHz in stereo. Playback and alerts go
    // to an aubridge device.
    config << "poll_method\t\tepoll\n"
           << "sip_listen\t\t127.0.0.1:" << sipPort_ << "\n"
           << "net_interface\t\t127.0.0.1\n"
           << "call_local_timeout\t120\n"
           << "call_max_calls\t\t4\n"
           << "audio_source\t\tausine," << options_.toneHz << "\n"
           << "ausrc_srate\t\t48000\n"
           << "ausrc_channels\t\t2\n"
           << "audio_player\t\taubridge,hv-nowhere\n"
           << "audio_alert\t\taubridge,hv-nowhere\n"
           << "module_path\t\t/usr/lib/baresip/modules\n"
           << "module\t\t\tg711.so\n"
           << "module\t\t\tausine.so\n"
           << "module\t\t\taubridge.so\n";
    // With recordAudio, sndfile writes call audio into the recordings folder that recordingsDir()
    // returns.
    if (options_.recordAudio)
        config << "module\t\t\tsndfile.so\n"
               << "snd_path\t\t" << folder_->makeFolder("recordings") << "\n";
    config << "module_tmp\t\taccount.so\n"
           << "module_app\t\tmenu.so\n"
           << "module_app\t\tctrl_tcp.so\n"
           << "ctrl_tcp_listen\t\t127.0.0.1:" << controlPort_ << "\n";

    const SipUser& account = options_.account;
    std::string accountLine = "<sip:" + account.user + "@" + account.domain + ">";
    // regint=0 turns registration off. With a registrar, the account authenticates through it as
    // outbound proxy and re-registers every 600 s.
    if (options_.registrar.empty())
        accountLine += ";regint=0";
    else
        accountLine += ";auth_pass=" + account.password + ";outbound=\"sip:" + options_.registrar + "\";regint=600";
    accountLine += std::string(";answermode=") + (options_.autoAnswer ? "auto" : "manual");

    std::string home = folder_->makeFolder("home");
    std::string configDir = folder_->makeFolder("config");
    // An empty contacts file is written along with the config and the account.
    if (!writeTextFile(configDir + "/config", config.str()) || !writeTextFile(configDir + "/accounts", accountLine + "\n") ||
        !writeTextFile(configDir + "/contacts", ""))
        return ::testing::AssertionFailure() << "cannot write the configuration under " << configDir;

    ChildOptions child;
    child.argv = {"baresip", "-f", configDir};
    child.workingDirectory = folder_->path();
    child.outputPath = folder_->file("baresip.log");
    child.environment["HOME"] = home;
    child.environment["XDG_RUNTIME_DIR"] = folder_->makeFolder("run");
    if (auto started = process_.start(std::move(child)); !started)
        return started;

    // Both ports must be bound before start returns, so command() can connect and calls can
    // arrive. Both waits share the one deadline.
    if (auto bound = process_.waitForPort(Transport::Udp, sipPort_, deadline); !bound)
        return bound;
    if (auto bound = process_.waitForPort(Transport::Tcp, controlPort_, deadline); !bound)
        return bound;
    if (options_.registrar.empty())
        return ::testing::AssertionSuccess();

    // "<user>@<domain>: {0/UDP/v4} 200 OK ..." or "reg: sip:<user>@<domain>: 401 Unauthorized ..."
    std::string accepted = account.user + "@" + account.domain + ": {";
    std::string refused = "reg: sip:" + account.user + "@" + account.domain + ": ";
    // Settled only once one of the lines is complete, so the check below never sees a half-written
    // line.
    auto settled = [&](std::string_view output) {
        return completeLine(output, accepted) || completeLine(output, refused);
    };
    if (auto done = process_.waitForOutput(settled, "the registration of " + aor(), deadline); !done)
        return done;
    std::string output = process_.output();
    auto line = completeLine(output, accepted);
    // Success needs an accepted line with a 200 status. A refused line, or an accepted line with
    // any other status, fails.
    if (!line || line->find("} 200 ") == std::string::npos)
        return ::testing::AssertionFailure() << "registration of " << aor() << " refused: " << process_.describe();
    return ::testing::AssertionSuccess();
}

bool Baresip::stop()
{
    return process_.stop();
}

::testing::AssertionResult Baresip::command(const std::string& name, const std::string& params, std::string* response,
                                            std::chrono::milliseconds timeout)
{
    // Each command uses a new connection, which is closed when this function returns.
    Connection connection(controlPort_);
    if (connection.fd() < 0)
        return ::testing::AssertionFailure() << "cannot reach baresip's control port " << controlPort_;
    std::string json = "{\"command\":" + jsonString(name) + ",\"params\":" + jsonString(params) + ",\"token\":\"hv\"}";
    // The JSON is framed as a netstring, "<byte length>:<json>,".
    if (!sendAll(connection.fd(), std::to_string(json.size()) + ":" + json + ","))
        return ::testing::AssertionFailure() << "cannot send to baresip's control port";

    auto deadline = deadlineAfter(timeout);
    std::string buffer;
    for (;;) {
        std::string payload;
        Take taken;
        // Every complete netstring already buffered is handled before more is read.
        while ((taken = takeNetstring(buffer, payload)) == Take::Done) {
            // Events arrive on the same connection; the reply carries "response":true.
            if (payload.find("\"response\":true") == std::string::npos)
                continue;
            if (response)
                *response = payload;
            // A reply without "ok":true is a refusal; its text is still stored in *response.
            if (payload.find("\"ok\":true") == std::string::npos)
                return ::testing::AssertionFailure() << "baresip refused \"" << name << "\": " << payload;
            return ::testing::AssertionSuccess();
        }
        if (taken == Take::Bad)
            return ::testing::AssertionFailure() << "malformed reply from baresip: " << buffer.substr(0, 200);
        pollfd wait{connection.fd(), POLLIN, 0};
        // poll waits only for the time left before the single deadline, so a stream of events
        // cannot stretch the total wait.
        int ready = ::poll(&wait, 1, static_cast<int>(remaining(deadline).count()));
        if (ready <= 0)
            return ::testing::AssertionFailure() << "no reply from baresip to \"" << name << "\" in "
                                                 << scaled(timeout).count() << " ms";
        char chunk[4096];
        ssize_t n = ::recv(connection.fd(), chunk, sizeof chunk, 0);
        // End of stream and receive errors are treated alike.
        if (n <= 0)
            return ::testing::AssertionFailure() << "baresip closed the control connection";
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

::testing::AssertionResult Baresip::waitForLog(const std::string& text, std::chrono::milliseconds timeout,
                                               std::size_t from)
{
    return process_.waitForOutput(text, timeout, from);
}

} // namespace HV::Test
