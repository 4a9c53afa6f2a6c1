#pragma once

// The plug-in's process-wide objects and the publish and subscribe pair that
// wires them together.

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/smart_ptr/enable_shared_from_this.hpp>

#include <mutex>
#include <set>
#include <vector>

namespace HV {
namespace Util {

// One instance of T per process, made on first use and kept until the module
// is unloaded. Then T::unload() runs first, so that T can end its threads and
// drop the references that tie it to other objects, and the instance goes.
// (The engine's Util::Singleton has no such unload step.)
template <typename T>
class UnloadingSingleton {
public:
    static boost::shared_ptr<T> instance()
    {
        Holder& holder = theHolder();
        std::lock_guard<std::mutex> lock(holder.mutex);
        if (!holder.instance)
            holder.instance = boost::make_shared<T>();
        return holder.instance;
    }

private:
    struct Holder {
        ~Holder()
        {
            if (instance)
                instance->unload();
        }
        std::mutex mutex;
        boost::shared_ptr<T> instance;
    };

    static Holder& theHolder()
    {
        static Holder holder;
        return holder;
    }
};

template <typename T>
class Producer;

template <typename T>
class Consumer : public boost::enable_shared_from_this<Consumer<T>> {
public:
    virtual void consume(const T& data) = 0;

    void subscribe(boost::shared_ptr<Producer<T>> producer) { producer->addConsumer(this->shared_from_this()); }

protected:
    ~Consumer() = default;
};

// Consumers are held strongly, at most once each, and called in the order of
// their addresses. Additions are made while the plug-in is wired, before
// anything is produced; clearConsumers() when the module goes.
template <typename T>
class Producer {
public:
    void addConsumer(boost::shared_ptr<Consumer<T>> consumer)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_consumers.insert(std::move(consumer));
    }

    void produce(const T& data)
    {
        std::vector<boost::shared_ptr<Consumer<T>>> consumers;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            consumers.assign(m_consumers.begin(), m_consumers.end());
        }
        for (const auto& consumer : consumers)
            consumer->consume(data);
    }

protected:
    ~Producer() = default;

    void clearConsumers()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_consumers.clear();
    }

private:
    std::mutex m_mutex;
    std::set<boost::shared_ptr<Consumer<T>>> m_consumers;
};

} // namespace Util
} // namespace HV
