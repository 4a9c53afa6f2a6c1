// hv-plugin-host: plays the browser for the plug-in library.
//
//   hv-plugin-host --pages N [--linger SECONDS] [--plugin PATH]
//
// Registers the library (DllRegisterServer) into the registry store, finds
// its module through the store as a browser does (the MIME type's class id,
// then that class's InprocServer32), loads it and runs N pages, each on a
// thread of its own with a message queue, a control and an "onload" function
// that sets the page's onMessage callback. Lines "<page> <message>" on
// standard input are posted from that page's thread (pages count from 0);
// every onMessage call prints "page <page>: <text>" on standard output from
// the page's thread. Standard error tells each page's thread id ("page <page>:
// thread <tid>") and the thread of each call ("page <page>: message on thread
// <tid>"). When the input ends and the linger time has passed, the pages
// release their controls, the library is unloaded, and the host exits with 0,
// or 1 when a step failed (told on standard error), 2 on a usage error.
// An unload must remove the library from the process: "plug-in unloaded" once
// it is gone from /proc/self/maps and no descriptor it opened is left open.
// The input line "unload" ends a round early: the pages release their
// controls, the library is unloaded, then loaded again with N new pages
// ("pages ready" again).

#include "HVBuildTree.h"
#include "HVIEPluginApi.h"
#include "HVMessageQueue.h"
#include "HVRegistry.h"
#include "HVUnicode.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace MQ = HV::MessageQueue;

const char16_t kOnload[] = u"onPluginLoad";
constexpr int32_t kOnloadId = 1;
constexpr unsigned int kPostMessage = 0x400 + 10;
constexpr unsigned int kClosePage = 0x400 + 11;

std::mutex g_outputMutex;

// Writes one whole line at once (standard output and error may share a file).
void say(std::FILE* stream, const std::string& line)
{
    std::lock_guard<std::mutex> lock(g_outputMutex);
    std::fputs((line + "\n").c_str(), stream);
    std::fflush(stream);
}

long threadId()
{
    return static_cast<long>(::syscall(SYS_gettid));
}

// The plug-in's exports, looked up once.
struct Plugin {
    void* handle = nullptr;
    decltype(&DllCanUnloadNow) canUnloadNow = nullptr;
    decltype(&HVAPI_CreateInstance) createInstance = nullptr;
    decltype(&HVAPI_Release) release = nullptr;
    decltype(&HVAPI_SetClientSite) setClientSite = nullptr;
    decltype(&HVAPI_InPlaceActivate) inPlaceActivate = nullptr;
    decltype(&HVAPI_InPlaceDeactivate) inPlaceDeactivate = nullptr;
    decltype(&HVAPI_postMessage) postMessage = nullptr;
    decltype(&HVAPI_put_onMessage) putOnMessage = nullptr;
    decltype(&HVAPI_get_valid) getValid = nullptr;
};

template <typename Function>
bool lookUp(void* handle, const char* name, Function& function)
{
    function = reinterpret_cast<Function>(::dlsym(handle, name));
    if (!function)
        std::cerr << "hv-plugin-host: " << name << " not found in the plug-in" << std::endl;
    return function != nullptr;
}

std::u16string utf16(const std::string& text)
{
    // Input lines are taken as UTF-8 without checks, so that a page's invalid
    // UTF-16 can be played: a stray byte passes as one unit, and the three
    // bytes of a surrogate code point (ED A0 80) as that lone surrogate.
    std::u16string out;
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const size_t extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
        if (extra == 0 || i + extra >= text.size()) {
            out += static_cast<char16_t>(lead);
            ++i;
            continue;
        }
        char32_t c = lead & (0x3F >> extra);
        for (size_t k = 1; k <= extra; ++k)
            c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        if (c >= 0x10000) {
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 | (c >> 10));
            out += static_cast<char16_t>(0xDC00 | (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
        i += extra + 1;
    }
    return out;
}

struct TextPayload : MQ::Payload {
    explicit TextPayload(std::u16string text) : text(std::move(text)) {}
    std::u16string text;
};

// One page: its thread, its window for the host's own posts, its script
// object and onMessage function (reference counted: both must be back at
// zero once the control is gone), and its control.
class Page {
public:
    Page(const Plugin& plugin, int index) : m_plugin(plugin), m_index(index) {}

    void start() { m_thread = std::thread([this] { run(); }); }
    bool waitReady()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_state != State::Starting; });
        return m_state == State::Ready;
    }
    void post(std::u16string text)
    {
        MQ::Message message;
        message.id = kPostMessage;
        message.payload = std::make_unique<TextPayload>(std::move(text));
        MQ::post(m_window, std::move(message));
    }
    void close()
    {
        MQ::Message message;
        message.id = kClosePage;
        MQ::post(m_window, std::move(message));
    }
    bool join()
    {
        if (m_thread.joinable())
            m_thread.join();
        return m_ok;
    }

private:
    enum class State { Starting, Ready, Failed };

    void setState(State state)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_state = state;
        }
        m_changed.notify_all();
    }

    void fail(const std::string& what)
    {
        say(stderr, "hv-plugin-host: page " + std::to_string(m_index) + ": " + what);
        m_ok = false;
    }

    void run()
    {
        m_threadId = threadId();
        say(stderr, "page " + std::to_string(m_index) + ": thread " + std::to_string(m_threadId));
        MQ::Queue& queue = MQ::Queue::current();
        m_window = queue.createWindow([this](MQ::Message& message) { handle(message); });
        if (m_plugin.createInstance(HV_IEPLUGIN_CLSID, kOnload, sizeof(kOnload) / sizeof(char16_t) - 1,
                                    &m_control) != HV_S_OK) {
            fail("the control could not be created");
            setState(State::Failed);
            return;
        }
        const HVScriptObject script{this, &Page::getIdOfName, &Page::invokeScript, &Page::addRef, &Page::release};
        m_plugin.setClientSite(m_control, &script);
        m_plugin.inPlaceActivate(m_control);
        int32_t valid = 0;
        m_plugin.getValid(m_control, &valid);
        if (valid != 1)
            fail("the control is not valid after activation");
        setState(valid == 1 ? State::Ready : State::Failed);
        queue.run();
        queue.destroyWindow(m_window);
    }

    void handle(MQ::Message& message)
    {
        if (message.id == kPostMessage) {
            auto* text = dynamic_cast<TextPayload*>(message.payload.get());
            if (text)
                m_plugin.postMessage(m_control, text->text.data(), text->text.size());
        } else if (message.id == kClosePage) {
            m_plugin.inPlaceDeactivate(m_control);
            m_plugin.setClientSite(m_control, nullptr);
            m_plugin.release(m_control);
            m_control = nullptr;
            if (m_references.load() != 0)
                fail("the plug-in kept " + std::to_string(m_references.load()) + " script references");
            MQ::Queue::current().postQuit(0);
        }
    }

    // The page's script: one global function, the onload function.
    static int32_t getIdOfName(void* context, const char16_t* name, size_t length, int32_t* id)
    {
        (void)context;
        if (std::u16string(name, length) != kOnload)
            return HV_E_FAIL;
        *id = kOnloadId;
        return HV_S_OK;
    }

    static int32_t invokeScript(void* context, int32_t id)
    {
        auto* page = static_cast<Page*>(context);
        if (id != kOnloadId)
            return HV_E_FAIL;
        const HVScriptFunction onMessage{page, &Page::onMessage, &Page::addRef, &Page::release};
        return page->m_plugin.putOnMessage(page->m_control, &onMessage);
    }

    static void onMessage(void* context, const char16_t* text, size_t length)
    {
        auto* page = static_cast<Page*>(context);
        const std::string index = std::to_string(page->m_index);
        say(stderr, "page " + index + ": message on thread " + std::to_string(threadId()));
        say(stdout, "page " + index + ": " + HV::Unicode::toUtf8(text, length));
    }

    static void addRef(void* context) { ++static_cast<Page*>(context)->m_references; }
    static void release(void* context) { --static_cast<Page*>(context)->m_references; }

    const Plugin& m_plugin;
    const int m_index;
    std::thread m_thread;
    long m_threadId = 0;
    std::atomic<MQ::WindowId> m_window{0};
    HVAPIControl* m_control = nullptr;
    std::atomic<long> m_references{0};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    State m_state = State::Starting;
    bool m_ok = true;
};

// The process's open descriptors and what each one is.
std::map<int, std::string> openDescriptors()
{
    std::map<int, std::string> open;
    DIR* folder = ::opendir("/proc/self/fd");
    if (!folder)
        return open;
    while (const dirent* entry = ::readdir(folder)) {
        const int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] == '.' || fd == ::dirfd(folder))
            continue;
        char target[256] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t length = ::readlink(link.c_str(), target, sizeof(target) - 1);
        open[fd] = length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string("?");
    }
    ::closedir(folder);
    return open;
}

// What the library left open: the descriptors not open before its load.
bool leftNoDescriptors(const std::map<int, std::string>& before)
{
    std::string left;
    for (const auto& [fd, target] : openDescriptors()) {
        const auto found = before.find(fd);
        if (found == before.end() || found->second != target)
            left += " " + std::to_string(fd) + "=" + target;
    }
    if (!left.empty())
        std::cerr << "hv-plugin-host: descriptors left open after the unload:" << left << std::endl;
    return left.empty();
}

// dlclose, and the library must be gone from the process.
bool unloadLibrary(void* handle, const std::string& path)
{
    if (::dlclose(handle) != 0) {
        std::cerr << "hv-plugin-host: unloading failed: " << ::dlerror() << std::endl;
        return false;
    }
    if (HV::Test::isMappedHere(path)) {
        std::cerr << "hv-plugin-host: " << path << " is still mapped after its unload" << std::endl;
        return false;
    }
    return true;
}

bool registerLibrary(const std::string& path)
{
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::cerr << "hv-plugin-host: cannot load " << path << ": " << ::dlerror() << std::endl;
        return false;
    }
    decltype(&DllRegisterServer) registerServer = nullptr;
    const bool registered = lookUp(handle, "DllRegisterServer", registerServer) && registerServer() == HV_S_OK;
    if (!registered)
        std::cerr << "hv-plugin-host: the registration failed" << std::endl;
    return unloadLibrary(handle, path) && registered;
}

// The module of the MIME type, as the browser finds it.
bool resolveModule(std::string& module)
{
    using HV::Registry::Scope;
    const std::string classes = HV_IEPLUGIN_CLASSES_KEY;
    std::string clsid;
    if (HV::Registry::getString(Scope::User, classes + "\\" + HV_IEPLUGIN_MIME_KEY, "CLSID", clsid) != 0 ||
        clsid != HV_IEPLUGIN_CLSID) {
        std::cerr << "hv-plugin-host: no class for " << HV_IEPLUGIN_MIME_TYPE << std::endl;
        return false;
    }
    if (HV::Registry::getString(Scope::User, classes + "\\CLSID\\" + clsid + "\\InprocServer32",
                                HV_IEPLUGIN_DEFAULT_VALUE, module) != 0) {
        std::cerr << "hv-plugin-host: no module for " << clsid << std::endl;
        return false;
    }
    return true;
}

bool loadPlugin(const std::string& module, Plugin& plugin)
{
    plugin.handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!plugin.handle) {
        std::cerr << "hv-plugin-host: cannot load " << module << ": " << ::dlerror() << std::endl;
        return false;
    }
    return lookUp(plugin.handle, "DllCanUnloadNow", plugin.canUnloadNow) &&
           lookUp(plugin.handle, "HVAPI_CreateInstance", plugin.createInstance) &&
           lookUp(plugin.handle, "HVAPI_Release", plugin.release) &&
           lookUp(plugin.handle, "HVAPI_SetClientSite", plugin.setClientSite) &&
           lookUp(plugin.handle, "HVAPI_InPlaceActivate", plugin.inPlaceActivate) &&
           lookUp(plugin.handle, "HVAPI_InPlaceDeactivate", plugin.inPlaceDeactivate) &&
           lookUp(plugin.handle, "HVAPI_postMessage", plugin.postMessage) &&
           lookUp(plugin.handle, "HVAPI_put_onMessage", plugin.putOnMessage) &&
           lookUp(plugin.handle, "HVAPI_get_valid", plugin.getValid);
}

// One round: N pages take the input's lines until it ends (false) or
// says "unload" (true), linger, then release their controls.
bool runPages(const Plugin& plugin, int pages, double linger, bool& ok)
{
    std::vector<std::unique_ptr<Page>> all;
    for (int i = 0; i < pages; ++i) {
        all.push_back(std::make_unique<Page>(plugin, i));
        all.back()->start();
    }
    for (auto& page : all)
        ok = page->waitReady() && ok;
    say(stderr, "pages ready");

    bool more = false;
    std::string line;
    while (ok && std::getline(std::cin, line)) {
        if (line == "unload") {
            more = true;
            break;
        }
        const std::size_t space = line.find(' ');
        std::size_t used = 0;
        int index = -1;
        try {
            index = std::stoi(line.substr(0, space), &used);
        } catch (const std::exception&) {
        }
        if (space == std::string::npos || used != space || index < 0 || index >= pages) {
            say(stderr, "hv-plugin-host: not \"<page> <message>\": " + line);
            continue;
        }
        all[static_cast<std::size_t>(index)]->post(utf16(line.substr(space + 1)));
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(linger));

    for (auto& page : all)
        page->close();
    for (auto& page : all)
        ok = page->join() && ok;
    return more;
}

int usage()
{
    std::cerr << "usage: hv-plugin-host --pages N [--linger SECONDS] [--plugin PATH]" << std::endl;
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    int pages = 0;
    double linger = 0;
    std::string library = HV::Test::builtFile(HV_IEPLUGIN_LIBRARY);
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string option = argv[i];
            if (i + 1 >= argc)
                return usage();
            if (option == "--pages")
                pages = std::stoi(argv[++i]);
            else if (option == "--linger")
                linger = std::stod(argv[++i]);
            else if (option == "--plugin")
                library = argv[++i];
            else
                return usage();
        }
    } catch (const std::exception&) {
        return usage();
    }
    if (pages < 1 || pages > 64 || linger < 0)
        return usage();

    std::string module;
    if (!registerLibrary(library) || !resolveModule(module))
        return 1;

    bool ok = true;
    for (bool more = true; ok && more;) {
        const std::map<int, std::string> before = openDescriptors();
        Plugin plugin;
        if (!loadPlugin(module, plugin))
            return 1;
        more = runPages(plugin, pages, linger, ok);
        if (plugin.canUnloadNow() != HV_S_OK) {
            std::cerr << "hv-plugin-host: the plug-in still has live objects" << std::endl;
            ok = false;
        }
        if (!unloadLibrary(plugin.handle, module) || !leftNoDescriptors(before))
            ok = false;
        else
            say(stderr, "plug-in unloaded");
    }
    return ok ? 0 : 1;
}
