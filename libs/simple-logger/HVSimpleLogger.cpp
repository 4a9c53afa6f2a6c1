#include "HVSimpleLogger.h"

#include "HVDailyRollingFileAppender.h"
#include "HVLogCleanup.h"
#include "HVLogLayout.h"
#include "HVPlatform.h"
#include "HVProductVersion.h"

#include <boost/filesystem/operations.hpp>

#include <log4cplus/helpers/timehelper.h>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <log4cplus/spi/loggerimpl.h>
#include <log4cplus/spi/loggingevent.h>
#include <log4cplus/thread/threads.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <locale>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace HV {
namespace {

std::atomic<bool> g_initialized{false};
// Only initialize, startCleanup and shutdown touch them, all on the main thread.
std::unique_ptr<LogCleanupThread> g_cleanup;
// The program's own log folder, held open while the logging runs, and the
// same folder reached through that descriptor.
Descriptor g_folder;
boost::filesystem::path g_cleanupFolder;
// The file appender while the logging runs, for flush().
std::mutex g_fileMutex;
log4cplus::SharedAppenderPtr g_file;

// An event with another message.
class MaskedEvent : public log4cplus::spi::InternalLoggingEvent {
public:
    MaskedEvent(const log4cplus::spi::InternalLoggingEvent& event, std::string text)
        : log4cplus::spi::InternalLoggingEvent(event)
    {
        message = std::move(text);
    }
};

// The "global" logger, which knows when its only appender is the programs'
// file appender and records reach no other: a record then goes straight to
// that appender, without the library's dispatch.
class GlobalLoggerImpl : public log4cplus::spi::LoggerImpl {
public:
    GlobalLoggerImpl(const log4cplus::tstring& name, log4cplus::Hierarchy& hierarchy)
        : log4cplus::spi::LoggerImpl(name, hierarchy)
    {
    }

    void addAppender(log4cplus::SharedAppenderPtr appender) override
    {
        log4cplus::spi::LoggerImpl::addAppender(std::move(appender));
        findSoleFile();
    }
    void removeAllAppenders() override
    {
        log4cplus::spi::LoggerImpl::removeAllAppenders();
        findSoleFile();
    }
    void removeAppender(log4cplus::SharedAppenderPtr appender) override
    {
        log4cplus::spi::LoggerImpl::removeAppender(std::move(appender));
        findSoleFile();
    }
    void removeAppender(const log4cplus::tstring& name) override
    {
        log4cplus::spi::LoggerImpl::removeAppender(name);
        findSoleFile();
    }

    // A line that a library logs through the library's own way is masked
    // here; our records are masked where they are made (Record::write) and
    // go straight to callAppenders.
    void forcedLog(const log4cplus::spi::InternalLoggingEvent& event) override
    {
        if (const std::optional<std::string> masked = Secrets::mask(event.getMessage()))
            callAppenders(MaskedEvent(event, *masked));
        else
            callAppenders(event);
    }
    void forcedLog(log4cplus::LogLevel level, const log4cplus::tstring& message, const char* file, int line,
                   const char* function) override
    {
        const std::optional<std::string> masked = Secrets::mask(message);
        callAppenders(log4cplus::spi::InternalLoggingEvent(name, level, masked ? *masked : message, file, line,
                                                           function));
    }

    // Appends the record that makeRecord() gives to the sole file appender;
    // false when the record must take the library's way (other appenders,
    // additivity, or the appender's own settings). makeRecord runs only when
    // there is a sole file appender.
    template <typename MakeRecord>
    bool appendDirect(const MakeRecord& makeRecord)
    {
        if (additive)
            return false;
        // Counted in, the record keeps the appender it finds: findSoleFile()
        // lets go of an appender only once no record counted in before the
        // change remains.
        m_users.fetch_add(1);
        DailyRollingFileAppender* const file = m_soleFile.load();
        const bool appended = file && file->appendDirect(makeRecord());
        m_users.fetch_sub(1, std::memory_order_release);
        return appended;
    }

private:
    void findSoleFile()
    {
        log4cplus::thread::MutexGuard guard(appender_list_mutex);
        log4cplus::SharedAppenderPtr sole =
            appenderList.size() == 1 && dynamic_cast<DailyRollingFileAppender*>(appenderList.front().get())
                ? appenderList.front()
                : log4cplus::SharedAppenderPtr();
        m_soleFile.store(static_cast<DailyRollingFileAppender*>(sole.get()));
        while (m_users.load() != 0)
            std::this_thread::yield();
        m_soleFileKept = std::move(sole);
    }

    std::atomic<DailyRollingFileAppender*> m_soleFile{nullptr};
    std::atomic<int> m_users{0};
    // Holds the sole file appender while records may use it, also after the
    // logger's list let go of it.
    log4cplus::SharedAppenderPtr m_soleFileKept;
};

class GlobalLoggerFactory : public log4cplus::DefaultLoggerFactory {
public:
    GlobalLoggerImpl* made = nullptr;

protected:
    log4cplus::spi::LoggerImpl* makeNewLoggerImplInstance(const log4cplus::tstring& name,
                                                          log4cplus::Hierarchy& hierarchy) override
    {
        made = new GlobalLoggerImpl(name, hierarchy);
        return made;
    }
};

// Set once with the global logger; null when "global" was made before (by a
// configuration), in which case every record takes the library's way.
GlobalLoggerImpl* g_globalImpl = nullptr;

// Set by useFromUnloadableLibrary().
bool g_unloadable = false;

std::string formatLocalTime(std::time_t time, const char* format)
{
    std::tm parts{};
    ::localtime_r(&time, &parts);
    char text[128];
    const std::size_t length = std::strftime(text, sizeof(text), format, &parts);
    return std::string(text, length);
}

void writeHeader(const std::string& name)
{
    if (!SimpleLogger::isEnabled())
        return;
    const log4cplus::Logger global = SimpleLogger::logger();
    if (!global.isEnabledFor(log4cplus::INFO_LOG_LEVEL))
        return;
    const std::string localTime = formatLocalTime(std::time(nullptr), "%Y-%m-%d %H:%M:%S %Z (%z)");
    // An event of its own: the header is written from inside an append, and the
    // per-thread event buffer still holds the record that the remaining
    // appenders of the logger are about to receive.
    const log4cplus::spi::InternalLoggingEvent event(
        global.getName(), log4cplus::INFO_LOG_LEVEL,
        name + ", version " + kProductVersion + ", local time " + localTime, __FILE__, __LINE__,
        __PRETTY_FUNCTION__);
    global.forcedLog(event);
}

// Opens the program's own folder name in the log folder that `above` holds
// (shown as logs), made (mode 0700) when missing: never a link, this user's,
// no group or other write.
FolderFault openProgramFolder(const Descriptor& above, const boost::filesystem::path& logs, const std::string& name,
                              Descriptor& opened)
{
    const boost::filesystem::path shown = logs / name;
    const auto failed = [](const boost::filesystem::path& folder, const char* what) {
        const int error = errno;
        return FolderFault(folder, error, std::string(what) + ": " + std::strerror(error));
    };
    if (::mkdirat(above.get(), name.c_str(), 0700) != 0 && errno != EEXIST)
        return failed(shown, "cannot be made");
    struct stat status {};
    Descriptor folder = openNoFollow(above.get(), name.c_str(), O_RDONLY | O_DIRECTORY, status);
    if (!folder.isValid() && (errno == ELOOP || errno == ENOTDIR)) {
        const int error = errno;
        const bool link = ::fstatat(above.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                          S_ISLNK(status.st_mode);
        return FolderFault(shown, link ? ELOOP : error, link ? "is a link" : "is not a folder");
    }
    if (!folder.isValid())
        return failed(shown, "cannot be opened");
    if (status.st_uid != ::geteuid())
        return FolderFault(shown, EACCES, "belongs to user " + std::to_string(status.st_uid));
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return FolderFault(shown, EACCES, "can be written by group or others");
    opened = std::move(folder);
    return FolderFault();
}

} // namespace

void SimpleLogger::initialize(const std::string& name, Cleanup cleanup)
{
    if (g_initialized.exchange(true))
        return;
    log4cplus::Logger global = logger();
    const std::time_t now = std::time(nullptr);

    if (logDir().empty()) {
        // Never a folder relative to wherever the program was started.
        std::cerr << name << ": no log: no home folder, or a product folder of another user or that others can write" << std::endl;
        return;
    }
    // Private to the user; in the product folder only while no one else can
    // have swapped a folder above it. The log folder is used through the
    // descriptor its check opened, where the kernel's walk of its path led,
    // and the program's own folder through its descriptor only: the live
    // file, its roll-overs and compressions, the clean-up and the bound all
    // stay in the folder that was checked.
    Descriptor logs;
    Descriptor folder;
    HV::FolderFault fault = openUserFolder(logDir(), true, logs);
    if (!fault)
        fault = openProgramFolder(logs, logDir(), name, folder);
    if (fault)
        throw std::runtime_error(fault.message());
    g_folder = std::move(folder);
    g_cleanupFolder = descriptorPath(g_folder.get());
    if (cleanup == Cleanup::Now)
        startCleanup();

    const boost::filesystem::path file = g_cleanupFolder / liveLogFileName(now, ::getpid());
    log4cplus::SharedAppenderPtr appender(new DailyRollingFileAppender(
        file.string(), [name] { writeHeader(name); }, DailyRollingFileAppender::Clock(), kFlushDelay));
    appender->setLayout(std::make_unique<LogLayout>());
    global.addAppender(appender);
    global.setLogLevel(log4cplus::TRACE_LOG_LEVEL);
    // The root logger has no appenders: a record need not visit it (and take
    // its lock).
    global.setAdditivity(false);
    {
        std::lock_guard<std::mutex> lock(g_fileMutex);
        g_file = appender;
    }
    // A program that returns from main without shutdown() still writes out
    // its last records.
    static std::once_flag atExit;
    std::call_once(atExit, [] { std::atexit(&SimpleLogger::flush); });
}

void SimpleLogger::startCleanup()
{
    if (g_initialized.load() && !g_cleanup && !g_cleanupFolder.empty())
        g_cleanup = std::make_unique<LogCleanupThread>(g_cleanupFolder);
}

void SimpleLogger::useFromUnloadableLibrary()
{
    g_unloadable = true;
}

log4cplus::Logger& SimpleLogger::logger()
{
    if (g_unloadable) {
        static log4cplus::Logger plain = log4cplus::Logger::getInstance("global");
        return plain;
    }
    // Never destroyed: records may be logged while static objects go away.
    static log4cplus::Logger* const global = [] {
        GlobalLoggerFactory factory;
        auto* const logger = new log4cplus::Logger(log4cplus::Logger::getInstance("global", factory));
        g_globalImpl = factory.made;
        return logger;
    }();
    return *global;
}

void SimpleLogger::flush()
{
    log4cplus::SharedAppenderPtr file;
    {
        std::lock_guard<std::mutex> lock(g_fileMutex);
        file = g_file;
    }
    if (file)
        static_cast<DailyRollingFileAppender&>(*file).flush();
}

void SimpleLogger::shutdown(bool waitForCleanup)
{
    if (!g_initialized.exchange(false))
        return;
    if (g_cleanup) {
        g_cleanup->stop(waitForCleanup);
        g_cleanup.reset();
    }
    g_cleanupFolder.clear();
    {
        std::lock_guard<std::mutex> lock(g_fileMutex);
        g_file = nullptr;
    }
    // Closes every appender: the file appender rolls over one last time.
    log4cplus::Logger::shutdown();
    g_folder.reset();
}

bool SimpleLogger::isEnabled()
{
    return g_initialized.load();
}

namespace Log {

namespace {

// What a record's text keeps from one record to the next.
constexpr std::size_t kRecordRoom = 1024;
constexpr std::size_t kLongRecord = 65536;

// "00" to "ff", two bytes apart.
struct HexPairs {
    char digits[256][2];
    constexpr HexPairs()
        : digits()
    {
        for (int i = 0; i < 256; ++i) {
            digits[i][0] = "0123456789abcdef"[i >> 4];
            digits[i][1] = "0123456789abcdef"[i & 0xf];
        }
    }
};
constexpr HexPairs kHexPairs;

// Writes the hexadecimal digits of pointer before end as `out << pointer`
// writes them in a stream of default settings ("0x..." or "0"); returns where
// they start.
char* pointerDigits(char* end, const void* pointer)
{
    auto value = reinterpret_cast<std::uintptr_t>(pointer);
    char* start = end;
    if (value == 0) {
        *--start = '0';
        return start;
    }
    // Two digits a byte, then no leading zero.
    do {
        start -= 2;
        std::memcpy(start, kHexPairs.digits[value & 0xff], 2);
        value >>= 8;
    } while (value != 0);
    if (*start == '0')
        ++start;
    *--start = 'x';
    *--start = '0';
    return start;
}

template <typename Integer>
void addDecimal(RecordStream& out, Integer value)
{
    char text[24];
    const std::to_chars_result end = std::to_chars(text, text + sizeof(text), value);
    out.add(std::string_view(text, static_cast<std::size_t>(end.ptr - text)));
}

} // namespace

RecordStream::RecordStream()
    : std::ostream(nullptr)
    , m_text(kRecordRoom)
{
    rdbuf(&m_text);
    m_classicNumbers = classicNumbers(getloc());
    register_callback(&RecordStream::settingsChanged, 0);
}

bool RecordStream::classicNumbers(const std::locale& locale)
{
    const std::locale& classic = std::locale::classic();
    return &std::use_facet<std::numpunct<char>>(locale) == &std::use_facet<std::numpunct<char>>(classic) &&
           &std::use_facet<std::num_put<char>>(locale) == &std::use_facet<std::num_put<char>>(classic);
}

void RecordStream::settingsChanged(std::ios_base::event event, std::ios_base& stream, int)
{
    if (event == std::ios_base::erase_event)
        return;
    // A locale set by imbue(), as Boost's date and time output does. (A
    // copyfmt() from another stream would take that stream's callbacks
    // instead: nothing does one on a record's stream.)
    if (auto* const record = dynamic_cast<RecordStream*>(&stream))
        record->m_classicNumbers = classicNumbers(record->getloc());
}

void RecordStream::clearText()
{
    // A long record's memory is not kept for the thread's lifetime.
    if (m_text.capacity() > kLongRecord)
        m_text.clearTo(kRecordRoom);
    else
        m_text.clear();
}

void RecordStream::reset()
{
    // Most records leave the settings as they found them.
    if (rdstate() != goodbit)
        clear();
    if (flags() != kDefaultFlags)
        flags(kDefaultFlags);
    width(0);
    precision(6);
    fill(' ');
}

void RecordStream::addPointer(const void* pointer)
{
    char text[2 + 2 * sizeof(std::uintptr_t)];
    char* const end = text + sizeof(text);
    const char* const start = pointerDigits(end, pointer);
    m_text.append(start, static_cast<std::size_t>(end - start));
}

void RecordStream::addInteger(long long value)
{
    addDecimal(*this, value);
}

void RecordStream::addInteger(unsigned long long value)
{
    addDecimal(*this, value);
}

std::string tracedText(const std::string& value)
{
    return hideValueUserInfo(value);
}

void writeTraceHead(std::ostream& out, const void* self)
{
    if (self)
        out << "[this = " << self << "] -> (";
    else
        out << "[] -> (";
}

void writeTraceName(std::ostream& out, std::string_view name, bool first)
{
    if (!first)
        out << ", ";
    out << name << " = ";
}

void writeTraceHead(RecordStream& out, const void* self)
{
    if (self ? !out.plainNumbers() : !out.plain()) {
        writeTraceHead(static_cast<std::ostream&>(out), self);
        return;
    }
    if (!self) {
        out.add("[] -> (");
        return;
    }
    // One write of the parts.
    constexpr std::string_view before = "[this = ";
    constexpr std::string_view after = "] -> (";
    char text[before.size() + 2 + 2 * sizeof(std::uintptr_t) + after.size()];
    char* const digitsEnd = text + before.size() + 2 + 2 * sizeof(std::uintptr_t);
    char* start = pointerDigits(digitsEnd, self) - before.size();
    std::memcpy(start, before.data(), before.size());
    std::memcpy(digitsEnd, after.data(), after.size());
    out.add(std::string_view(start, static_cast<std::size_t>(digitsEnd + after.size() - start)));
}

void writeTraceName(RecordStream& out, std::string_view name, bool first)
{
    if (!out.plain()) {
        writeTraceName(static_cast<std::ostream&>(out), name, first);
        return;
    }
    if (!first)
        out.add(", ");
    out.add(name);
    out.add(" = ");
}

struct Record::Slot {
    // The event a record takes the library's way in: the thread's name stays
    // (the slot belongs to one thread), and the source place is copied only
    // when it is another one than that of the event's last record.
    class Event : public log4cplus::spi::InternalLoggingEvent {
    public:
        void set(const log4cplus::tstring& logger, log4cplus::LogLevel level, log4cplus::helpers::Time time,
                 std::string_view text, const char* sourceFile, const char* sourceFunction, int sourceLine)
        {
            if (loggerName != logger)
                loggerName = logger;
            ll = level;
            timestamp = time;
            message.assign(text);
            m_file.assign(file, sourceFile);
            m_function.assign(function, sourceFunction);
            line = sourceLine;
            ndcCached = false;
            mdcCached = false;
        }

    private:
        // A field copied from a literal only when it is another one than last time.
        class Source {
        public:
            void assign(std::string& field, const char* text)
            {
                if (m_known && text == m_last)
                    return;
                if (text)
                    field.assign(text);
                else
                    field.clear();
                m_last = text;
                m_known = true;
            }

        private:
            const char* m_last = nullptr;
            bool m_known = false;
        };

        Source m_file;
        Source m_function;
    };

    // The layout's text after the message of the records from one place.
    struct Place {
        const char* file = nullptr;
        const char* function = nullptr;
        int line = 0;
        std::string text;
    };

    // The event of the record's place, which keeps that place's texts until
    // another place sharing the event logs. Made on first use: a thread's
    // first record touches one event, not the memory of all of them.
    Event& event()
    {
        const auto key = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(function));
        std::unique_ptr<Event>& event = events[static_cast<std::size_t>((key * 0x9e3779b97f4a7c15u) >> 58)];
        if (!event)
            event = std::make_unique<Event>();
        return *event;
    }

    // The text after the message for the record's place and line, made once
    // while the place keeps its entry: one of kPlaceWays entries from where
    // its key points to.
    std::string_view placeText(int line)
    {
        const auto key = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(function)) +
                         static_cast<std::uint64_t>(static_cast<unsigned>(line)) * 0x100000001b3u;
        const auto first = static_cast<std::size_t>((key * 0x9e3779b97f4a7c15u) >> 55);
        // Made on the first record that takes the direct way.
        if (!places)
            places = std::make_unique<Places>();
        for (std::size_t way = 0; way < kPlaceWays; ++way) {
            const Place& place = (*places)[(first + way) % places->size()];
            if (place.function == function && place.file == file && place.line == line && !place.text.empty())
                return place.text;
        }
        Place& place = (*places)[(first + nextPlaceWay++ % kPlaceWays) % places->size()];
        place.function = function;
        place.file = file;
        place.line = line;
        place.text.clear();
        LogLayout::appendPlace(place.text, function ? function : "", file ? file : "", line);
        return place.text;
    }

    // The tables (about 50 KB together) are made as records need them: a
    // thread's first record, often on a program's way to its start, faults in
    // no pages that it does not use (the engine's records never take the
    // direct way, most of the service's never take the library's).
    std::array<std::unique_ptr<Event>, 64> events;
    // The library's name of the thread the slot belongs to.
    const log4cplus::tstring thread = log4cplus::thread::getCurrentThreadName();
    const char* file = nullptr;
    const char* function = nullptr;
    static constexpr std::size_t kPlaceWays = 4;
    using Places = std::array<Place, 512>;
    std::unique_ptr<Places> places;
    std::size_t nextPlaceWay = 0;
    RecordStream stream;
    bool busy = false;
};

namespace {

// Records built one inside another's text take the next slot. A thread's
// slots hang off a plain thread-local pointer and a thread-specific key frees
// them when the thread ends: a thread-local object with a destructor would keep
// a library that logs (the browser plug-in) mapped after its unload for as long
// as any thread that logged in it lives. When the key goes (static objects at
// exit, or the library's unload) the calling thread's slots go with it; a
// record logged after that (by a static destructor) brings its own slot.
struct Slots {
    std::vector<std::unique_ptr<Record::Slot>> list;
};

thread_local Slots* t_slots = nullptr;
thread_local bool t_slotsGone = false;

pthread_key_t g_slotsKey;
std::atomic<bool> g_slotsKeyValid{false};

void releaseSlots(void* slots)
{
    t_slotsGone = true;
    t_slots = nullptr;
    delete static_cast<Slots*>(slots);
}

class SlotsKey {
public:
    SlotsKey() { g_slotsKeyValid = ::pthread_key_create(&g_slotsKey, &releaseSlots) == 0; }
    ~SlotsKey()
    {
        if (!g_slotsKeyValid.exchange(false))
            return;
        if (Slots* slots = t_slots) {
            ::pthread_setspecific(g_slotsKey, nullptr);
            releaseSlots(slots);
        }
        ::pthread_key_delete(g_slotsKey);
    }
    SlotsKey(const SlotsKey&) = delete;
    SlotsKey& operator=(const SlotsKey&) = delete;
};

const SlotsKey g_slotsKeyOwner;

Record::Slot* freeSlot()
{
    if (t_slotsGone)
        return nullptr;
    if (!t_slots) {
        if (!g_slotsKeyValid)
            return nullptr;
        auto slots = std::make_unique<Slots>();
        if (::pthread_setspecific(g_slotsKey, slots.get()) != 0)
            return nullptr;
        t_slots = slots.release();
    }
    for (const auto& slot : t_slots->list) {
        if (!slot->busy)
            return slot.get();
    }
    t_slots->list.push_back(std::make_unique<Record::Slot>());
    return t_slots->list.back().get();
}

Record::Slot& slotOf(std::unique_ptr<Record::Slot>& own)
{
    if (Record::Slot* slot = freeSlot())
        return *slot;
    own = std::make_unique<Record::Slot>();
    return *own;
}

} // namespace

Record::Record(const char* file, const char* function)
    : m_slot(slotOf(m_own))
{
    m_slot.busy = true;
    m_slot.file = file;
    m_slot.function = function;
    m_slot.stream.reset();
}

Record::~Record()
{
    m_slot.stream.clearText();
    m_slot.busy = false;
}

RecordStream& Record::stream()
{
    return m_slot.stream;
}

void Record::log(const log4cplus::Logger& logger, log4cplus::LogLevel level, int line)
{
    write(logger, level, line, log4cplus::helpers::now());
}

void Record::write(const log4cplus::Logger& logger, log4cplus::LogLevel level, int line,
                   log4cplus::helpers::Time time)
{
    std::string_view text = m_slot.stream.text();
    // Masked once, whichever appenders the record reaches.
    const std::optional<std::string> masked = Secrets::mask(text);
    if (masked)
        text = *masked;
    if (&logger == &SimpleLogger::logger() && g_globalImpl && g_globalImpl->appendDirect([&] {
            return LogLayout::Record{level, time, logger.getName(), m_slot.thread, text, m_slot.placeText(line)};
        }))
        return;
    Slot::Event& event = m_slot.event();
    event.set(logger.getName(), level, time, text, m_slot.file, m_slot.function, line);
    logger.callAppenders(event);
}

} // namespace Log
} // namespace HV
