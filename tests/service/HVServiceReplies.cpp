/*
 * Helpers that run a raw WebSocket page against the service and sort what it reads. readReplies
 * counts version answers and busy errors on one channel, and readUntilFound reads until a wanted
 * message arrives. PageRequests numbers its requests from 1 and keeps every text read, so
 * logEventsOf can later pick the log events out of received(). expectNoPieceIn checks the 4-byte
 * pieces of the passwords from randomPasswords against logs and events. sendUnfinished opens
 * connections that each leave a message unfinished in some way and returns how many it opened.
 */
#include "HVServiceReplies.h"
#include "HVServiceTestSupport.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <sstream>

namespace HV::Test {

::testing::AssertionResult readReplies(RawClient& page, const std::string& channel, ChannelReplies& replies,
                                       const std::function<bool(const ChannelReplies&)>& done)
{
    // An answer is the head, the id, then the tail, as versionAnswer builds it: for channel "abc",
    // the text abc|{"hostId":"h1","id":"7","response":"12.5.4"} adds 7 to answered.
    const std::string answerHead = channel + R"(|{"hostId":"h1","id":")";
    const std::string answerTail = R"(","response":"12.5.4"})";
    const std::string busy = busyError(channel);
    while (!done(replies)) {
        std::string text;
        // A failed read ends the loop and reports the counts reached so far, so a time-out shows
        // how far the exchange got.
        if (auto read = page.read(text); !read)
            return read << " (" << replies.answered.size() << " answers, " << replies.busy << " busy errors)";
        if (text == busy) {
            ++replies.busy;
        } else if (text.compare(0, answerHead.size(), answerHead) == 0 && text.size() > answerTail.size() &&
                   text.compare(text.size() - answerTail.size(), answerTail.size(), answerTail) == 0) {
            // The id is whatever lies between head and tail, parsed as an int; the size check
            // above keeps that span from being negative.
            replies.answered.push_back(
                std::stoi(text.substr(answerHead.size(), text.size() - answerHead.size() - answerTail.size())));
        } else {
            replies.others.push_back(text);
        }
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult readUntilFound(RawClient& page, const std::function<bool(const std::string&)>& found,
                                          std::string& matched, std::vector<std::string>* skipped)
{
    // The bound keeps a page that keeps sending other messages from holding the test forever.
    for (int i = 0; i < 1000; ++i) {
        if (auto read = page.read(matched); !read)
            return read;
        if (found(matched))
            return ::testing::AssertionSuccess();
        if (skipped)
            skipped->push_back(matched);
    }
    return ::testing::AssertionFailure() << "1000 messages read, none of them the one looked for";
}

std::string jsonText(const std::string& text)
{
    std::string json;
    for (const char c : text) {
        if (c == '"' || c == '\\')
            json += std::string("\\") + c;
        else if (static_cast<unsigned char>(c) < 0x20)
            json += "\\u00" + std::string(1, "0123456789abcdef"[c >> 4]) + "0123456789abcdef"[c & 0x0F];
        else
            json += c;
    }
    return json;
}

std::vector<std::string> randomPasswords(std::size_t count, unsigned seed)
{
    static const std::string letters = "QXZJKVWqxzjkvw";
    static const std::string odd = " \"\\@:/#?%&=+;,<>'!~*()$";
    std::mt19937 random(seed);
    std::vector<std::string> passwords;
    for (std::size_t i = 0; i < count; ++i) {
        std::string password;
        // The length runs from 8 to 31. Positions 2, 5, 8 and so on take an odd byte and the
        // others a letter, so the same seed always gives the same passwords.
        const std::size_t length = 8 + random() % 24;
        for (std::size_t at = 0; at < length; ++at)
            password += at % 3 == 2 ? odd[random() % odd.size()] : letters[random() % letters.size()];
        passwords.push_back(password);
    }
    return passwords;
}

std::string logEventsOf(const std::string& received)
{
    std::string events;
    std::istringstream lines(received);
    for (std::string line; std::getline(lines, line);) {
        // Each line is kept whole, with a newline restored, so the result can be searched like the
        // received text.
        if (line.find(R"("name":"log")") != std::string::npos)
            events += line + "\n";
    }
    return events;
}

std::string PageRequests::ask(const std::string& objectId, const std::string& attrName, const std::string& args,
                              const std::string& before, const std::string& after)
{
    // The id is taken after the increment, so the first request on a page has id 1 and no two
    // requests share one.
    const std::string number = std::to_string(m_id++);
    return answer("abc|" + before + R"("id":")" + number + R"(","hostId":"h1","request":{"objectId":")" + objectId +
                      R"(","attrName":")" + attrName + R"(","verb":"post","args":)" + args + "}" + after,
                  number, attrName);
}

std::string PageRequests::get(const std::string& objectId, const std::string& attrName)
{
    const std::string number = std::to_string(m_id++);
    return answer(getRequest("abc", number, objectId, attrName), number, attrName);
}

std::string PageRequests::answer(const std::string& request, const std::string& number, const std::string& attrName)
{
    EXPECT_TRUE(m_page.write(request));
    std::string text;
    while (m_page.read(text)) {
        m_received += text + "\n";
        // The closing quote after the number keeps id 1 from matching the answer to id 12. Every
        // text read, the answer included, goes into m_received first.
        if (text.find(R"("hostId":"h1","id":")" + number + "\"") != std::string::npos)
            return text;
    }
    // This is reached only when a read fails before the answer arrives, so the caller gets an
    // empty string.
    ADD_FAILURE() << "no answer to " << attrName;
    return std::string();
}

std::string responseOf(const std::string& answer, const std::string& prefix)
{
    const std::size_t at = answer.find(R"("response":")" + prefix);
    // 12 is the length of "response":" ; the result runs from after that opening quote to the next
    // quote, so it includes the prefix: prefix "12" gives "12.5.4".
    return at == std::string::npos ? std::string() : answer.substr(at + 12, answer.find('"', at + 12) - at - 12);
}

void expectNoPieceIn(const std::string& logs, const std::string& events, const std::vector<std::string>& passwords,
                     std::size_t used, const std::function<std::string(const std::string&)>& spell)
{
    // Each 4-byte window of each password is tried as it is and as spell() writes it. ASSERT_EQ
    // returns from the function on the first leak found.
    for (std::size_t one = 0; one < std::min(used, passwords.size()); ++one) {
        const std::string& secret = passwords[one];
        for (std::size_t at = 0; at + 4 <= secret.size(); ++at) {
            for (const std::string& piece : {secret.substr(at, 4), spell(secret.substr(at, 4))}) {
                const std::size_t leak = logs.find(piece);
                ASSERT_EQ(leak, std::string::npos) << piece << " of " << secret << " in "
                                                   << logs.substr(leak - std::min<std::size_t>(leak, 300), 600);
                ASSERT_EQ(events.find(piece), std::string::npos) << piece << " of " << secret;
            }
        }
    }
}

std::size_t sendUnfinished(const ClientOptions& options, const std::string& message,
                           const std::vector<std::size_t>& offsets)
{
    // Each offset opens two connections, then two more follow, so three offsets give 8.
    std::size_t made = 0;
    const auto page = [&options, &made] {
        auto opened = std::make_unique<RawClient>(options, std::chrono::seconds(30));
        EXPECT_TRUE(opened->open());
        ++made;
        return opened;
    };
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        // The flag is true at odd indices, so the cut messages alternate.
        EXPECT_TRUE(page()->writeCut(message, offsets[i], i % 2 == 1)) << offsets[i];
        auto closing = page();
        EXPECT_TRUE(closing->writePart(message.substr(0, offsets[i]), false)) << offsets[i];
        closing->close();
    }
    EXPECT_TRUE(page()->write(message, true));
    // The service closes the page once the bound is passed: the end of the
    // second frame may meet a reset.
    auto over = page();
    EXPECT_TRUE(over->writePart(message, false));
    (void)over->writePart(std::string(WebSocket::kPageMessageLimit, 'x'), true);
    // Reading until closed holds the test until the service has dropped the connection.
    over->readUntilClosed();
    return made;
}

} // namespace HV::Test
