/*
 * Runs a Kamailio SIP registrar on loopback for tests, with its users kept in a db_text folder and
 * TLS as an option. start makes the TLS certificates once and then runs startOnce. startOnce picks
 * a free port, writes the user and version tables, and launches kamailio with defines for its
 * config. It then waits until the ports are bound and an OPTIONS request gets 200. Afterwards,
 * waitForUnregistrations reads the process output, and bindings asks the registrar through a sipp
 * scenario; the destructor stops the process.
 */
#include "HVTestKamailio.h"

#include "HVTestCertificates.h"
#include "HVTestFiles.h"
#include "HVTestSipp.h"

#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <sstream>

namespace HV::Test {
namespace {

// db_text keeps one row a line with ':' between fields.
std::string dbTextEscape(const std::string& value)
{
    // Every field separator, backslash, control character and NUL is escaped with a backslash, so
    // a value cannot split a row; for example, "a:b" becomes "a\:b".
    std::string out;
    for (char c : value) {
        switch (c) {
        case ':': out += "\\:"; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default: out += c;
        }
    }
    return out;
}

// The kamailio program: the one on PATH, else Debian's in /usr/sbin, which
// an ordinary user's PATH leaves out.
std::string kamailioProgram()
{
    const char* path = std::getenv("PATH");
    std::istringstream folders(path ? path : "");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const std::string program = folder + "/kamailio";
        // An empty PATH entry is skipped, so it never yields "/kamailio"; the first executable
        // match wins.
        if (!folder.empty() && ::access(program.c_str(), X_OK) == 0)
            return program;
    }
    return "/usr/sbin/kamailio";
}

} // namespace

// The two enum choices become flags: TLS only for KamailioTls::On, and bindings split by domain
// only for ByUserAndDomain.
Kamailio::Kamailio(std::vector<SipUser> users, KamailioTls tls, KamailioBindings bindings)
    : users_(std::move(users)), tls_(tls == KamailioTls::On),
      bindingsByDomain_(bindings == KamailioBindings::ByUserAndDomain)
{
}

Kamailio::~Kamailio()
{
    stop();
}

std::string Kamailio::address() const
{
    return "127.0.0.1:" + std::to_string(port_);
}

std::string Kamailio::proxyUri() const
{
    return "sip:" + address() + ";lr";
}

std::uint16_t Kamailio::tlsPort() const
{
    // TLS listens one port above the plain port, e.g. 5061 for 5060; the result is 0 when TLS is
    // off or no port has been picked yet.
    return tls_ && port_ ? static_cast<std::uint16_t>(port_ + 1) : 0;
}

std::string Kamailio::tlsAddress() const
{
    return "127.0.0.1:" + std::to_string(tlsPort());
}

::testing::AssertionResult Kamailio::start(std::chrono::milliseconds timeout)
{
    // Once the process has an id, start refuses to run again.
    if (process_.pid() != 0)
        return ::testing::AssertionFailure() << "kamailio already started";
    auto deadline = deadlineAfter(timeout);
    // Certificates are made once per object and reused by every startOnce attempt, since caFile_
    // stays set.
    if (tls_ && caFile_.empty()) {
        if (auto made = makeCertificates(deadline); !made)
            return made;
    }
    // Each attempt goes through startOnce, which makes a fresh folder and a fresh port.
    return retryWhileExitingEarly(process_, deadline, [&] { return startOnce(deadline); });
}

::testing::AssertionResult Kamailio::makeCertificates(Clock::time_point deadline)
{
    certificates_ = std::make_unique<TempDir>("hv-kamailio-tls");
    const TempDir& folder = *certificates_;
    // pjsip matches the server's name against the host it connects to.
    if (auto made = makeTestCertificates(folder.path(), "Halvo Test Registrar CA", "sip.halvo.test",
                                         "IP:127.0.0.1,DNS:sip.halvo.test,DNS:halvo.test", deadline);
        !made)
        return made;
    caFile_ = folder.file("ca.crt");
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult Kamailio::startOnce(Clock::time_point deadline)
{
    folder_ = std::make_unique<TempDir>("hv-kamailio");
    // With TLS, the port one above must also be free on TCP, because that is the port tlsPort()
    // uses.
    port_ = tls_ ? freeLoopbackPort({{Transport::Udp, 0}, {Transport::Tcp, 0}, {Transport::Tcp, 1}})
                 : freeLoopbackPort({{Transport::Udp, 0}, {Transport::Tcp, 0}});
    if (!port_)
        return ::testing::AssertionFailure() << "no free loopback port for kamailio";

    std::string db = folder_->makeFolder("db");
    // The header gives the db_text column types; ha1 and ha1b may be null.
    std::string subscribers = "id(int,auto) username(string) domain(string) password(string) ha1(string,null) "
                              "ha1b(string,null)\n";
    int id = 1;
    for (const auto& user : users_)
        subscribers += std::to_string(id++) + ":" + dbTextEscape(user.user) + ":" + dbTextEscape(user.domain) + ":" +
                       dbTextEscape(user.password) + "::\n";
    if (!writeTextFile(db + "/subscriber", subscribers) ||
        !writeTextFile(db + "/version", "table_name(string) table_version(int)\nsubscriber:7\nlocation:9\n"))
        return ::testing::AssertionFailure() << "cannot write the user table under " << db;

    std::string listen = "127.0.0.1:" + std::to_string(port_);
    ChildOptions child;
    // -f names the config and -l adds a listener; -A defines a name for the config's preprocessor,
    // such as the database URL pointing at the db folder.
    child.argv = {kamailioProgram(),
                  "-DD",
                  "-E",
                  "-f",
                  testsSourceDir() + "/kamailio/kamailio.cfg",
                  "-l",
                  "udp:" + listen,
                  "-l",
                  "tcp:" + listen,
                  "-A",
                  "HV_DB_URL=\"text://" + db + "\"",
                  "-Y",
                  folder_->makeFolder("run"),
                  "-m",
                  "32",
                  "-M",
                  "4"};
    if (tls_) {
        const std::string tlsConfig = folder_->file("tls.cfg");
        if (!writeTextFile(tlsConfig, "[server:default]\nmethod = TLSv1.2+\nverify_certificate = no\n"
                                      "require_certificate = no\nprivate_key = " +
                                          certificates_->file("server.key") +
                                          "\ncertificate = " + certificates_->file("server.crt") + "\n"))
            return ::testing::AssertionFailure() << "cannot write " << tlsConfig;
        // TLS adds a third listener on tlsAddress(), plus the defines that switch TLS on in the
        // config and point it at tls.cfg.
        child.argv.insert(child.argv.end(), {"-l", "tls:" + tlsAddress(), "-A", "HV_WITH_TLS", "-A",
                                             "HV_TLS_CONFIG=\"" + tlsConfig + "\""});
    }
    if (bindingsByDomain_)
        child.argv.insert(child.argv.end(), {"-A", "HV_BINDINGS_BY_DOMAIN"});
    child.workingDirectory = folder_->path();
    child.outputPath = folder_->file("kamailio.log");
    // HOME and XDG_RUNTIME_DIR point into this attempt's own folder, so the child's home and
    // runtime folder are the ones made here.
    child.environment["HOME"] = folder_->path();
    child.environment["XDG_RUNTIME_DIR"] = folder_->file("run");
    if (auto started = process_.start(std::move(child)); !started)
        return started;

    // Waits for every listener named in the arguments: UDP and TCP on port_, then TLS on
    // tlsPort().
    if (auto bound = process_.waitForPort(Transport::Udp, port_, deadline); !bound)
        return bound;
    if (auto bound = process_.waitForPort(Transport::Tcp, port_, deadline); !bound)
        return bound;
    if (tls_) {
        if (auto bound = process_.waitForPort(Transport::Tcp, tlsPort(), deadline); !bound)
            return bound;
    }
    // The sockets are bound before the workers run: ready once OPTIONS is answered.
    auto reply = exchangeSipOverUdp(makeOptionsRequest(port_, "hv-ready-" + std::to_string(port_), "z9hG4bK-hv-ready"),
                                    port_, deadline);
    auto response = reply ? parseSipResponse(*reply) : std::nullopt;
    // On failure, the report gives at most the first 200 characters of the reply, followed by the
    // process description.
    if (!response || response->status != 200)
        return ::testing::AssertionFailure() << "kamailio did not answer OPTIONS with 200"
                                             << (reply ? ": " + reply->substr(0, 200) : std::string()) << "\n"
                                             << process_.describe();
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult Kamailio::waitForUnregistrations(const std::string& user, std::size_t count,
                                                            std::size_t from, std::chrono::milliseconds timeout)
{
    // When zero un-REGISTERs are wanted, the call succeeds at once without reading any output.
    if (count == 0)
        return ::testing::AssertionSuccess();
    const std::string line = "unregistered " + user + "\n";
    return process_.waitForOutput(
        [&](std::string_view output) {
            std::size_t found = 0;
            // Counts each "unregistered <user>" line in the output it is given, restarting the
            // search one past each hit, so two matching lines meet a count of 2. The trailing
            // newline keeps user alice from matching "unregistered alice2".
            for (std::size_t at = output.find(line); at != std::string_view::npos; at = output.find(line, at + 1))
                ++found;
            return found >= count;
        },
        std::to_string(count) + " un-REGISTERs of " + user, timeout, from);
}

std::optional<std::vector<Binding>> Kamailio::bindings(const SipUser& user) const
{
    using namespace std::chrono_literals;
    SippOptions query;
    // The registrar is asked through a sipp scenario that authenticates as the user, with its
    // password and domain; if sipp fails to start or to finish, the result is empty.
    query.scenario = testsSourceDir() + "/e2e/sipp/bindings.xml";
    query.remote = address();
    query.service = user.user;
    query.authPassword = user.password;
    query.keys["domain"] = user.domain;
    query.timeout = 10s;
    Sipp sipp;
    if (!sipp.start(query) || !sipp.finish())
        return std::nullopt;
    const std::string messages = sipp.messages();
    // Takes the last 200 answer, up to the blank line that ends its headers, or up to the end of
    // the messages when there is no blank line.
    const std::size_t answer = messages.rfind("SIP/2.0 200");
    if (answer == std::string::npos)
        return std::nullopt;
    const std::string reply = messages.substr(answer, messages.find("\n\n", answer) - answer);
    std::vector<Binding> found;
    const std::regex contact("<(sip:[^>]+)>;expires=([0-9]+)");
    for (auto it = std::sregex_iterator(reply.begin(), reply.end(), contact); it != std::sregex_iterator(); ++it)
        found.push_back(Binding{(*it)[1].str(), static_cast<unsigned>(std::stoul((*it)[2].str()))});
    return found;
}

bool Kamailio::stop()
{
    // The destructor also calls this.
    return process_.stop();
}

} // namespace HV::Test
