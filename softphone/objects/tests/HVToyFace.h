#pragma once

// A toy entity with a client-visible face on the real main event loop, with one
// member of every bound form, and the helpers that play the request loop.

#include "HVAccountOptions.h"
#include "HVBaseAPI.h"
#include "HVBaseEventLoop.h"
#include "HVCalleeOptions.h"
#include "HVEntityAPI.h"
#include "HVEventSink.h"
#include "HVStatus.h"
#include "HVVariant.h"

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace toy {

using HV::Variant;
using HV::VariantList;
using HV::VariantMap;

inline boost::shared_ptr<HV::BaseEventLoop<HV::__MainEventLoop>> mainLoop()
{
    return HV::BaseEventLoop<HV::__MainEventLoop>::instance();
}

// Runs f on the main event loop and waits for it.
template <typename F>
auto onLoop(F f) -> decltype(f())
{
    using R = decltype(f());
    return mainLoop()->call<R>(std::function<R()>(f));
}

// An entity; every member notes what it was asked and whether it ran on the
// main event loop thread.
class Gadget : public HV::EntityBase<Gadget> {
public:
    std::string name() { return note("name"), "toy"; }
    unsigned int level() { return note("level"), m_level; }
    bool flag() { return note("flag"), true; }
    VariantList items() { return note("items"), VariantList{Variant(1u), Variant("two")}; }
    VariantMap settings() { return note("settings"), VariantMap{{"b", true}, {"a", "x"}}; }
    boost::optional<VariantMap> error() { return note("error"), m_last_result.error(); }
    boost::shared_ptr<HV::BaseAPI> self() { return note("self"), api(); }

    void reset() { note("reset"); }
    bool ping() { return note("ping"), true; }
    bool setLevel(unsigned int level)
    {
        note("setLevel " + std::to_string(level));
        m_level = level;
        return true;
    }
    bool mute(bool muted) { return note(std::string("mute ") + (muted ? "on" : "off")), true; }
    bool dtmf(const std::string& digits) { return note("dtmf " + digits), true; }
    bool rename(const std::string& name) { return note("rename " + name), true; }
    bool configure(const VariantMap& settings)
    {
        std::string keys;
        for (const auto& entry : settings)
            keys += "[" + entry.first + "]";
        note("configure " + keys);
        return true;
    }
    Variant describe(const VariantMap& settings) { return note("describe"), Variant(settings); }
    // The face of this gadget for valid options, else null and the status.
    boost::shared_ptr<HV::BaseAPI> account(const HV::Result<HV::Options::Account>& options)
    {
        return takeOptions("account", options);
    }
    boost::shared_ptr<HV::BaseAPI> dial(const HV::Result<HV::Options::Callee>& callee)
    {
        return takeOptions("dial", callee);
    }

    std::vector<std::string> notes() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_notes;
    }

private:
    template <typename Options>
    boost::shared_ptr<HV::BaseAPI> takeOptions(const char* what, const HV::Result<Options>& options)
    {
        std::ostringstream text;
        text << what << " " << options;
        note(text.str());
        m_last_result = options.status();
        return options.status().isSuccess() ? api() : boost::shared_ptr<HV::BaseAPI>();
    }

    void note(const std::string& what)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_notes.push_back(mainLoop()->isLoopThread() ? what : what + " (off the loop)");
    }

    mutable std::mutex m_mutex;
    std::vector<std::string> m_notes;
    unsigned int m_level = 7;
    HV::Status m_last_result;
};

class GadgetAPI : public HV::EntityAPI<Gadget> {
public:
    explicit GadgetAPI(const boost::shared_ptr<Gadget>& gadget) : EntityAPI(gadget) {}

    std::string apiType() const override { return "gadget"; }

    // Every member of the gadget bound directly, but rename, which the face
    // adapts.
    void registerMethods()
    {
        addEntityProperty("name", &Gadget::name);
        addEntityProperty("level", &Gadget::level);
        addEntityProperty("flag", &Gadget::flag);
        addEntityProperty("items", &Gadget::items);
        addEntityProperty("settings", &Gadget::settings);
        addEntityProperty("error", &Gadget::error);
        addEntityProperty("self", &Gadget::self);
        addEntityMethod("reset", &Gadget::reset);
        addEntityMethod("ping", &Gadget::ping);
        addEntityMethod("setLevel", &Gadget::setLevel);
        addEntityMethod("mute", &Gadget::mute);
        addEntityMethod("dtmf", &Gadget::dtmf);
        addMethod("rename", &GadgetAPI::rename);
        addEntityMethod("configure", &Gadget::configure);
        addEntityMethod("describe", &Gadget::describe);
        addEntityMethod("account", &Gadget::account);
        addEntityMethod("dial", &Gadget::dial);
    }

    bool rename(std::string name) { return onEntity([&name](Gadget& gadget) { return gadget.rename(name); }); }
};

inline boost::shared_ptr<HV::BaseAPI> createGadgetApi(const boost::shared_ptr<Gadget>& gadget)
{
    return HV::BaseAPI::create<GadgetAPI>(gadget);
}

inline boost::shared_ptr<HV::BaseAPI> createApi(const boost::shared_ptr<Gadget>& gadget)
{
    return createGadgetApi(gadget);
}

// An object without entity, of another kind.
class Widget : public HV::BaseAPI {
public:
    std::string apiType() const override { return "widget"; }
    void registerMethods() { addProperty("kind", &Widget::kind); }
    std::string kind() const { return "widget"; }
};

// A root-like object with a fixed id.
class Root : public HV::BaseAPI {
public:
    std::string apiType() const override { return "toyroot"; }
    std::string generateId() const override { return apiType(); }
    void registerMethods() {}
};

// Keeps every event message as JSON text.
class CapturedEvents : public HV::EventSink {
public:
    void send(const VariantMap& message) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(HV::variantMapToJson(message));
    }

    std::vector<std::string> events() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_events;
};

// The request's "args" as the request reader gives it: argsJson is the JSON
// text after "args":, or empty for a request without "args".
inline Variant requestArgs(const std::string& argsJson)
{
    if (argsJson.empty())
        return Variant();
    const VariantMap request = HV::jsonToVariantMap("{\"args\":" + argsJson + "}");
    return request.at("args");
}

// What the request loop answers: the value as JSON, or the error text; every
// exception that is no std::runtime_error is answered alike.
inline std::string answer(const std::function<Variant()>& request)
{
    try {
        return HV::variantToJson(request());
    } catch (const std::runtime_error& error) {
        return std::string("error: ") + error.what();
    } catch (...) {
        return "error: Unknown application error";
    }
}

inline std::string get(const boost::shared_ptr<HV::BaseAPI>& object, const std::string& name)
{
    return answer([&] { return object->getProperty(name); });
}

inline std::string post(const boost::shared_ptr<HV::BaseAPI>& object, const std::string& name,
                        const std::string& argsJson)
{
    return answer([&] { return object->callMethod(name, requestArgs(argsJson)); });
}

// Makes a gadget on the main loop; the caller drops it with destroyOnLoop.
inline boost::shared_ptr<Gadget> makeGadget()
{
    return onLoop([] { return boost::make_shared<Gadget>(); });
}

inline boost::shared_ptr<HV::BaseAPI> apiOf(const boost::shared_ptr<Gadget>& gadget)
{
    return onLoop([gadget] { return gadget->api(); });
}

template <typename T>
void destroyOnLoop(boost::shared_ptr<T>& entity)
{
    onLoop([&entity] { entity.reset(); });
}

} // namespace toy
